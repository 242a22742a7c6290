#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts or stops a throwaway Traffic Server as a forward caching proxy, in a
# run root of its own below DIR: every file it reads or writes stays there.
#   trafficserver.sh start DIR ORIGIN_PORT   listens on a port of 127.0.0.1
#                        and [::1] that no connect is given (common.sh's
#                        server_ports; new ones when one is taken) and
#                        writes it into DIR/port, and
#                        over TLS (certificates of certs.sh, in DIR/certs) on
#                        another of 127.0.0.1, written into DIR/tls-port; the
#                        origin (for the tests: the nginx of cache.sh) is
#                        named in the URLs, as http://127.0.0.1:ORIGIN_PORT/
#   trafficserver.sh stop DIR
# Exits 77 when Traffic Server is not installed.
set -euo pipefail
action=${1:?usage: trafficserver.sh start|stop DIR [ORIGIN_PORT]}
dir=${2:?usage: trafficserver.sh start|stop DIR [ORIGIN_PORT]}
server=$(command -v traffic_server || echo /usr/bin/traffic_server)
# shellcheck source=tests/cache/common.sh
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"


start() {
    [ -x "$server" ] && [ -d /etc/trafficserver ] || { echo "trafficserver.sh: Traffic Server is not installed" >&2; exit 77; }
    local origin_port=${1:?the port of the origin}
    # Whether Traffic Server itself listens is read with ss.
    command -v ss >/dev/null || { echo "trafficserver.sh: no ss here (Debian package iproute2)" >&2; exit 1; }
    mkdir -p "$dir"/{etc,cache,log,run,var}
    dir=$(cd "$dir" && pwd)
    cp -r /etc/trafficserver/. "$dir/etc/"
    local modules
    modules=$(find /usr/lib -path '*trafficserver/modules' -type d -print -quit 2>/dev/null || true)
    cat >"$dir/runroot.yaml" <<EOF
prefix: $dir
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $dir/etc
datadir: $dir/var
includedir: /usr/include
libdir: /usr/lib
libexecdir: $modules
localstatedir: $dir/var
runtimedir: $dir/run
logdir: $dir/log
cachedir: $dir/cache
EOF
    echo "$dir/cache 64M" >"$dir/etc/storage.config"
    : >"$dir/etc/remap.config"
    : >"$dir/etc/plugin.config"
    bash "$here/certs.sh" "$dir/certs"
    echo "dest_ip=* ssl_cert_name=$dir/certs/cache.pem ssl_key_name=$dir/certs/cache.key" >"$dir/etc/ssl_multicert.config"
    # Traffic Server cannot take a socket bound beforehand: it is started on
    # ports that no connect is given (common.sh's server_ports), and on new
    # ones when another server took one of them first.
    for _ in $(seq 1 "$PORT_ATTEMPTS"); do
        local port tls_port
        read -r port tls_port <<<"$(server_ports 2)"
        SERVER_PORTS_FIRST=
        cat >"$dir/etc/records.config" <<EOF
CONFIG proxy.config.http.server_ports STRING $port:ip-in=127.0.0.1 $port:ipv6:ip-in=[::1] $tls_port:ssl:ip-in=127.0.0.1
CONFIG proxy.config.ssl.server.multicert.filename STRING $dir/etc/ssl_multicert.config
CONFIG proxy.config.ssl.client.scheme_proto_mismatch_policy INT 0
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.http.cache.ignore_client_no_cache INT 0
CONFIG proxy.config.http.cache.required_headers INT 1
CONFIG proxy.config.http.insert_response_via_str INT 2
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.body_factory.template_sets_dir STRING $dir/etc/body_factory
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.diags.logfile.filename STRING diags.log
CONFIG proxy.config.http.keep_alive_no_activity_timeout_in INT 2
EOF
        echo "$origin_port" >"$dir/origin-port"
        TS_RUNROOT="$dir/runroot.yaml" setsid "$server" --run-root="$dir/runroot.yaml" \
            </dev/null >"$dir/log/stdout.log" 2>&1 &
        echo $! >"$dir/pid"
        # Up to 30 s: beside other suites Traffic Server may take a while to
        # listen (it takes about a second on its own). Only its own listeners
        # count, not another server's on the same port.
        local pid
        pid=$(cat "$dir/pid")
        for _ in $(seq 1 600); do
            if listens_as "$pid" "127.0.0.1:$port" "[::1]:$port" "127.0.0.1:$tls_port"; then
                echo "$port" >"$dir/port"
                echo "$tls_port" >"$dir/tls-port"
                return
            fi
            kill -0 "$pid" 2>/dev/null || break
            bind_failed "$dir/log/stdout.log" "$dir/log/diags.log" && break
            sleep 0.05
        done
        stop
        bind_failed "$dir/log/stdout.log" "$dir/log/diags.log" || break
        echo "trafficserver.sh: a port of $port $tls_port was taken; new ones" >>"$dir/log/start.log"
        rm -f "$dir/log/stdout.log" "$dir/log/diags.log"
    done
    echo "trafficserver.sh: Traffic Server did not start; see $dir/log" >&2
    cat "$dir/log/start.log" "$dir/log/stdout.log" >&2 || true
    exit 1
}

stop() {
    stop_pid_file "$dir/pid"
}

case "$action" in
start) start "${3:-}" ;;
stop) stop ;;
*) echo "usage: trafficserver.sh start|stop DIR [ORIGIN_PORT]" >&2; exit 2 ;;
esac
