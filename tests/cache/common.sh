# SPDX-License-Identifier: MIT
# Shell helpers of the scripts that start the tests' real caches.

# port_in_use PORT: true when something listens on PORT of 127.0.0.1.
port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# stop_pid_file FILE: ends the process whose number FILE holds (TERM, then
# KILL after 5 s) and removes FILE.
stop_pid_file() {
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$1"
}
