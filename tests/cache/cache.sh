#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts or stops a throwaway caching proxy (nginx) with its origin.
#   cache.sh start DIR   writes the configuration, fixtures and certificates
#                        (certs.sh, in DIR/certs) into DIR, starts nginx on
#                        ports of 127.0.0.1 that no connect is given
#                        (common.sh's server_ports; new ones when one is
#                        taken) and writes "CACHE_PORT ORIGIN_PORT TLS_PORT
#                        TLS12_PORT" into DIR/ports: the
#                        cache, its origin, the cache over TLS, and a cache
#                        that speaks TLS 1.2 only
#   cache.sh stop DIR    stops the nginx started in DIR
# CACHE_WORKERS sets nginx's worker processes (1 when unset), CACHE_CONNECTIONS
# the connections each worker holds at once (64 when unset).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?usage: cache.sh start|stop DIR}
dir=${2:?usage: cache.sh start|stop DIR}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
# shellcheck source=tests/cache/common.sh
source "$here/common.sh"


start() {
    mkdir -p "$dir"/{tmp,cache,uploads,origin/private}
    dir=$(cd "$dir" && pwd)
    bash "$here/certs.sh" "$dir/certs"
    printf 'hello from the origin\n' >"$dir/origin/index.html"
    printf 'for alice only\n' >"$dir/origin/private/index.html"
    head -c 3000000 /dev/urandom >"$dir/origin/big.bin"
    # A fixed, old modification time, for the If-Modified-Since tests.
    touch -d '2001-02-03 04:05:06 UTC' "$dir/origin/index.html" "$dir/origin/big.bin"
    local user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root;"
    # nginx cannot take a socket bound beforehand: it is started on ports
    # that no connect is given (server_ports), and on new ones when another
    # server took one of them first. It binds them all before it goes to the
    # background, so its exit status tells whether it listens.
    for _ in $(seq 1 "$PORT_ATTEMPTS"); do
        local cache_port origin_port tls_port tls12_port
        read -r cache_port origin_port tls_port tls12_port <<<"$(server_ports 4)"
        SERVER_PORTS_FIRST=
        sed -e "s|@DIR@|$dir|g" -e "s|@CACHE_PORT@|$cache_port|g" \
            -e "s|@ORIGIN_PORT@|$origin_port|g" -e "s|@TLS_PORT@|$tls_port|g" \
            -e "s|@TLS12_PORT@|$tls12_port|g" -e "s|@WORKERS@|${CACHE_WORKERS:-1}|g" \
            -e "s|@CONNECTIONS@|${CACHE_CONNECTIONS:-64}|g" -e "s|@USER@|$user_line|" \
            "$here/nginx.conf.in" >"$dir/nginx.conf"
        : >"$dir/attempt.log"
        if "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>"$dir/attempt.log"; then
            cat "$dir/attempt.log" >>"$dir/start.log"
            # The master writes its pid file once in the background.
            for _ in $(seq 1 200); do
                if [ -s "$dir/nginx.pid" ]; then
                    echo "$cache_port $origin_port $tls_port $tls12_port" >"$dir/ports"
                    return
                fi
                sleep 0.05
            done
            echo "cache.sh: nginx wrote no pid file" >&2
            exit 1
        fi
        cat "$dir/attempt.log" >>"$dir/start.log"
        bind_failed "$dir/attempt.log" || break
        echo "cache.sh: a port of $cache_port $origin_port $tls_port $tls12_port was taken; new ones" >>"$dir/start.log"
    done
    echo "cache.sh: nginx did not start; see $dir/error.log" >&2
    cat "$dir/start.log" >&2 || true
    exit 1
}

stop() {
    stop_pid_file "$dir/nginx.pid"
}

case "$action" in
start) start ;;
stop) stop ;;
*) echo "usage: cache.sh start|stop DIR" >&2; exit 2 ;;
esac
