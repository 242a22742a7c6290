# SPDX-License-Identifier: MIT
# Shell helpers of the scripts that start the tests' real caches.

# How often a server is started on new ports when its bind fails.
PORT_ATTEMPTS=20

# server_ports COUNT: COUNT distinct ports, on one line, for servers that
# cannot be handed a socket bound beforehand. They lie outside the kernel's
# ephemeral range (net.ipv4.ip_local_port_range, from 10000 on), where the
# kernel hands no port to a connect or to a bind of port 0: only another
# server that chose its port so can hold one, and then the bind fails and
# the caller tries again with new ports. Ports named in SERVER_PORTS_FIRST
# are taken first, in their order (a test uses them to meet a port that is
# taken); the caller empties it once it has used them.
server_ports() {
    local count=$1 low=32768 high=60999 range
    range=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true)
    [ -z "$range" ] || read -r low high <<<"$range"
    # The free stretches below and above the range; the whole span from
    # 10000 on when the range leaves none.
    local below=$((low > 10000 ? low - 10000 : 0)) above=$((high < 65535 ? 65535 - high : 0))
    local chosen=() port
    [ -z "${SERVER_PORTS_FIRST:-}" ] || read -r -a chosen <<<"$SERVER_PORTS_FIRST"
    while [ ${#chosen[@]} -lt "$count" ]; do
        local pick=$(((RANDOM << 15 | RANDOM) % (below + above > 0 ? below + above : 55536)))
        if [ $((below + above)) = 0 ]; then
            port=$((10000 + pick))
        elif [ "$pick" -lt "$below" ]; then
            port=$((10000 + pick))
        else
            port=$((high + 1 + pick - below))
        fi
        [[ " ${chosen[*]} " == *" $port "* ]] || chosen+=("$port")
    done
    echo "${chosen[@]:0:$count}"
}

# bind_failed FILE...: true when a server's log says that a port was taken.
bind_failed() {
    grep -qs -e 'Address already in use' -e 'could not bind' "$@"
}

# listens_as PID ADDRESS:PORT...: true when process PID listens on every
# ADDRESS:PORT (127.0.0.1:8080, [::1]:8080); a listener of another process
# does not count.
listens_as() {
    local pid=$1 where
    shift
    for where in "$@"; do
        ss -Hltnp "src $where" 2>/dev/null | grep -q "pid=$pid," || return 1
    done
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
