#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The client over TLS: 1 GiB through the nginx cache of tests/cache/cache.sh
# over its TLS port (several workers, a cache hit) beside curl through the
# same port as an HTTPS proxy, the TLS floor (tls_floor.c: SSL_read into
# 64 KiB buffers, written out) and the client over the cache's plain port,
# with the CPU of each and of the cache; the same from a TLS peer that is no
# limit (tls_peer.c: 1 MiB SSL_writes from memory) and over plain TCP from
# peer.c; the handshake and a whole small
# fetch beside curl's and the floor's, with each kind of trust store; and
# the start-up without --tls paired against the floor (floor.c), as
# bench/run.sh pairs them. Medians of ROUNDS rounds, the order turning from
# round to round.
#   bash bench/tls.sh [ROUNDS] [EARLIER_CLIENT]   (default 5 rounds)
# EARLIER_CLIENT, when given, is a client built before TLS came, measured
# beside this one's start-up. CACHE_WORKERS sets nginx's workers (default 4).
# Needs gcc, cmake, nginx, openssl, OpenSSL's headers, curl, bc and
# /usr/bin/time (`bash scripts/install-deps.sh bench`).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
earlier=${2:-}
work=$(mktemp -d /tmp/client-tls-bench-XXXXXX)
peers=()
cleanup() {
    for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash tests/cache/cache.sh stop "$work/cache" || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIENT_STATIC=OFF >/dev/null
cmake --build build-bench --target client -j"$(nproc)" >/dev/null
gcc -O2 -o "$work/peer" bench/peer.c
gcc -O2 -o "$work/floor" bench/floor.c
gcc -O2 -o "$work/tls_floor" bench/tls_floor.c -lssl -lcrypto
gcc -O2 -o "$work/tls_peer" bench/tls_peer.c -lssl -lcrypto
client=build-bench/client

CACHE_WORKERS=${CACHE_WORKERS:-4} bash tests/cache/cache.sh start "$work/cache"
read -r cache_port _ tls_port _ <"$work/cache/ports"
ca=$work/cache/certs/ca.pem
head -c 1073741824 /dev/zero | tr '\0' 'b' >"$work/cache/origin/gib.bin"
# Into the cache (a miss), then every measured fetch is a hit.
"$client" -s -h 127.0.0.1 -p "$cache_port" http://origin.test/gib.bin
"$client" -s -h 127.0.0.1 -p "$cache_port" http://origin.test/index.html
hit=$("$client" -h 127.0.0.1 -p "$tls_port" --tls --cacert="$ca" http://origin.test/gib.bin | head -c 4096 |
    grep -ac '^X-Cache: HIT' || true)
[ "$hit" = 1 ] || { echo "tls.sh: the cache does not hold the object" >&2; exit 1; }
workers=$(pgrep -P "$(cat "$work/cache/nginx.pid")" -f 'worker process' | tr '\n' ' ')

# The trust stores: the system's certificates with the test CA, as a hashed
# directory and as one bundle.
mkdir -p "$work/store"
cp -L /etc/ssl/certs/*.pem "$ca" "$work/store/" 2>/dev/null || cp "$ca" "$work/store/"
openssl rehash "$work/store"
cat "$work/store"/*.pem >"$work/bundle.pem"

# start_peer NAME REPLY_BYTES: sets NAME_port
start_peer() {
    "$work/peer" "$work/$1.port" "$2" </dev/null >/dev/null &
    peers+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.port" ] && break; sleep 0.02; done
    printf -v "$1_port" '%s' "$(cat "$work/$1.port")"
}
start_peer small 100
start_peer big 1073741824
"$work/tls_peer" "$work/tlspeer.port" 1073741824 "$work/cache/certs/cache.pem" "$work/cache/certs/cache.key" \
    </dev/null >/dev/null &
peers+=($!)
for _ in $(seq 1 100); do [ -s "$work/tlspeer.port" ] && break; sleep 0.02; done
tlspeer_port=$(cat "$work/tlspeer.port")

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "scale=2; $1 / $2" | bc; }
gibps() { echo "scale=2; 1 / $1" | bc; }
# The cache's workers' user and system time so far, in seconds.
cache_cpu() {
    local pid total=0
    for pid in $workers; do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    done
    echo "scale=2; $total / $(getconf CLK_TCK)" | bc
}

# measure NAME COMMAND...: one run; its wall seconds to NAME.wall, the
# cache's CPU seconds to NAME.cache; the command runs the measured program
# under `cpu`, which appends its user and system seconds to NAME.cpu.
measure() {
    local start end before after
    cpu_log=$work/$1.cpu
    before=$(cache_cpu)
    start=$(date +%s%N)
    "${@:2}" >/dev/null
    end=$(date +%s%N)
    after=$(cache_cpu)
    echo "scale=4; ($end - $start) / 1000000000" | bc >>"$work/$1.wall"
    echo "$after - $before" | bc >>"$work/$1.cache"
}
cpu() { /usr/bin/time -f '%U %S' -a -o "$cpu_log" "$@"; }
wall() { median <"$work/$1.wall"; }
cpu_seconds() { awk '{ print $1 + $2 }' "$work/$1.cpu" | median; }
cache_seconds() { median <"$work/$1.cache"; }

tls_args=(-h 127.0.0.1 -p "$tls_port" --tls --cacert="$ca")
# relay SOURCE SINK TOOL: 1 GiB from the nginx cache (a hit) or the peers,
# to /dev/null or through a pipe into cat, by the client over TLS, curl, the
# TLS floor, or the client over plain TCP (the cache's plain port, peer.c).
relay() {
    local port path plain
    case $1 in
    cache) port=$tls_port path=/gib.bin plain=$cache_port ;;
    peer) port=$tlspeer_port path=/ plain=$big_port ;;
    esac
    local url=http://origin.test$path command
    case $3 in
    client) command=("$client" -h 127.0.0.1 -p "$port" --tls --cacert="$ca" "$url") ;;
    curl) command=(curl -s -x "https://127.0.0.1:$port" --proxy-cacert "$ca" "$url" -o -) ;;
    floor) command=("$work/tls_floor" "$port" "$ca" "$path") ;;
    plain) command=("$client" -h 127.0.0.1 -p "$plain" "$url") ;;
    esac
    if [ "$2" = pipe ]; then
        cpu "${command[@]}" | cat >/dev/null
    else
        cpu "${command[@]}" >/dev/null
    fi
}

# The handshake and a whole small fetch (a 267-byte hit), 21 of each a
# round: each round's median of the handshake (client: tls_ms; curl: its
# pretransfer less its connect; the floor: its own clock) and of the
# whole run from start to exit.
small=http://origin.test/index.html
runs() { for _ in $(seq 1 21); do "$@"; done; }
wall_of() { # wall_of COMMAND...: the wall ms of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "scale=3; ($end - $start) / 1000000" | bc
}
handshake_client() { "$client" "${tls_args[@]}" --format=json "$small" | sed -E 's/.*"tls_ms":([0-9.]+).*/\1/'; }
handshake_curl() {
    curl -s -x "https://127.0.0.1:$tls_port" --proxy-cacert "$ca" -o /dev/null \
        -w '%{time_connect} %{time_pretransfer}\n' "$small" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }'
}
handshake_floor() { "$work/tls_floor" -t "$tls_port" "$ca" /index.html 2>&1 >/dev/null; }
fetch_client_cacert() { wall_of "$client" "${tls_args[@]}" "$small"; }
# The directory alone: an empty SSL_CERT_FILE keeps the library's default
# bundle out of the store.
fetch_client_dir() { SSL_CERT_FILE= SSL_CERT_DIR=$work/store wall_of "$client" -h 127.0.0.1 -p "$tls_port" --tls "$small"; }
fetch_client_bundle() {
    SSL_CERT_DIR=$work/no-dir SSL_CERT_FILE=$work/bundle.pem wall_of "$client" -h 127.0.0.1 -p "$tls_port" --tls "$small"
}
fetch_client_plain() { wall_of "$client" -h 127.0.0.1 -p "$cache_port" "$small"; }
fetch_curl_cacert() { wall_of curl -s -x "https://127.0.0.1:$tls_port" --proxy-cacert "$ca" "$small"; }
fetch_curl_dir() { wall_of curl -s -x "https://127.0.0.1:$tls_port" --proxy-capath "$work/store" "$small"; }
fetch_curl_bundle() { wall_of curl -s -x "https://127.0.0.1:$tls_port" --proxy-cacert "$work/bundle.pem" "$small"; }
fetch_floor_cacert() { wall_of "$work/tls_floor" "$tls_port" "$ca" /index.html; }
quick() { runs "$2" | median >>"$work/$1.ms"; }
ms() { median <"$work/$1.ms"; }

# Start-up without --tls: 1000 sequential runs of one request for a 100-byte
# reply, beside the floor (and the earlier client).
invocations() { for _ in $(seq 1 1000); do "$@" >/dev/null; done; }
invoke_client() { invocations "$client" -s -h 127.0.0.1 -p "$small_port" http://bench/; }
invoke_floor() { invocations "$work/floor" "$small_port"; }
invoke_earlier() { invocations "$earlier" -s -h 127.0.0.1 -p "$small_port" http://bench/; }

rotated() { # rotated ROUND WORD...: the words, starting at the ROUND-th one
    local round=$1
    shift
    local words=("$@") i
    for i in "${!words[@]}"; do echo "${words[(i + round) % ${#words[@]}]}"; done
}

starters=(client floor)
[ -n "$earlier" ] && starters+=(earlier)
for round in $(seq 1 "$rounds"); do
    for source in $(rotated "$round" cache peer); do
        for sink in $(rotated "$round" null pipe); do
            for tool in $(rotated "$round" client curl floor plain); do
                measure "${source}_${sink}_$tool" relay "$source" "$sink" "$tool"
            done
        done
    done
    for tool in $(rotated "$round" client curl floor); do
        quick "handshake_$tool" "handshake_$tool"
    done
    for fetch in $(rotated "$round" client_cacert client_dir client_bundle client_plain curl_cacert curl_dir \
        curl_bundle floor_cacert); do
        quick "fetch_$fetch" "fetch_$fetch"
    done
    for tool in $(rotated "$round" "${starters[@]}"); do
        measure "invoke_$tool" "invoke_$tool"
    done
done

ktls=no
[ -d /sys/module/tls ] && ktls=yes
printf '\n%s, %d rounds, medians; nginx %s with %s workers, %s; kernel TLS module loaded: %s\n\n' \
    "$(date -u +%Y-%m-%d)" "$rounds" "$(nginx -v 2>&1 | sed 's|.*/||')" "${CACHE_WORKERS:-4}" \
    "$("$client" "${tls_args[@]}" --format=json "$small" | sed -E 's/.*"tls":"([^"]*)".*/\1/')" "$ktls"

printf '| 1 GiB (GiB/s; CPU s/GiB) | client TLS | TLS floor | client/floor | curl | client/curl | client plain TCP | client CPU | floor CPU | curl CPU | cache CPU (client, floor, curl, plain) |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
declare -A label=([cache_null]="nginx, a hit, to /dev/null" [cache_pipe]="nginx, a hit, through a pipe into cat"
    [peer_null]="TLS peer, to /dev/null" [peer_pipe]="TLS peer, through a pipe into cat")
for source in cache peer; do
    for sink in null pipe; do
        r=${source}_$sink
        cache_column="$(cache_seconds "${r}_client"), $(cache_seconds "${r}_floor"), $(cache_seconds "${r}_curl"), $(cache_seconds "${r}_plain")"
        [ "$source" = peer ] && cache_column=""
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "${label[$r]}" \
            "$(gibps "$(wall "${r}_client")")" "$(gibps "$(wall "${r}_floor")")" \
            "$(ratio "$(wall "${r}_floor")" "$(wall "${r}_client")")" "$(gibps "$(wall "${r}_curl")")" \
            "$(ratio "$(wall "${r}_curl")" "$(wall "${r}_client")")" "$(gibps "$(wall "${r}_plain")")" \
            "$(cpu_seconds "${r}_client")" "$(cpu_seconds "${r}_floor")" "$(cpu_seconds "${r}_curl")" "$cache_column"
    done
done

printf '\n| a 267-byte hit (ms) | client | curl | TLS floor |\n|---|---|---|---|\n'
printf '| the handshake alone | %s | %s | %s |\n' "$(ms handshake_client)" "$(ms handshake_curl)" "$(ms handshake_floor)"
printf '| start to exit, --cacert (curl --proxy-cacert) | %s | %s | %s |\n' \
    "$(ms fetch_client_cacert)" "$(ms fetch_curl_cacert)" "$(ms fetch_floor_cacert)"
printf '| start to exit, the system store as a hashed directory (curl --proxy-capath) | %s | %s | |\n' \
    "$(ms fetch_client_dir)" "$(ms fetch_curl_dir)"
printf '| start to exit, the system store as one bundle | %s | %s | |\n' \
    "$(ms fetch_client_bundle)" "$(ms fetch_curl_bundle)"
printf '| start to exit, plain TCP | %s | | |\n' "$(ms fetch_client_plain)"

printf '\n| start-up without --tls | client | floor | client/floor |'
[ -n "$earlier" ] && printf ' client before TLS | before/floor |'
printf '\n|---|---|---|---|'
[ -n "$earlier" ] && printf '%s' '---|---|'
printf '\n| 1000 invocations, 100-byte reply (s) | %s | %s | %s |' \
    "$(wall invoke_client)" "$(wall invoke_floor)" "$(ratio "$(wall invoke_client)" "$(wall invoke_floor)")"
[ -n "$earlier" ] && printf ' %s | %s |' "$(wall invoke_earlier)" "$(ratio "$(wall invoke_earlier)" "$(wall invoke_floor)")"
printf '\n'
