#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the client beside curl, httping and the least C code that does the
# same work (the floors and limits), against fast loopback peers, and prints
# tables of medians and ratios.
#   bash bench/run.sh [ROUNDS]     (default 5 rounds of each measurement)
# Needs gcc, cmake, curl, httping, bc and /usr/bin/time (Debian packages
# "curl httping bc time").
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
work=$(mktemp -d /tmp/client-bench-XXXXXX)
peers=()
cleanup() {
    for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIENT_STATIC=OFF >/dev/null
cmake --build build-bench --target client -j"$(nproc)" >/dev/null
cmake -S . -B build-bench-static -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIENT_STATIC=ON >/dev/null
cmake --build build-bench-static --target client -j"$(nproc)" >/dev/null 2>&1
gcc -O2 -o "$work/peer" bench/peer.c
gcc -O2 -o "$work/floor" bench/floor.c
gcc -O2 -static -o "$work/floor-static" bench/floor.c
gcc -O2 -o "$work/limits" bench/limits.c
client=build-bench/client
client_static=build-bench-static/client
limits=$work/limits
gib=1073741824
head -c "$gib" /dev/zero | tr '\0' 'b' >"$work/body"

# start_peer NAME REPLY_BYTES [LOG DELAY_MS]: sets NAME_port
start_peer() {
    "$work/peer" "$work/$1.port" "$2" ${3:+"$3"} ${4:+"$4"} </dev/null >/dev/null &
    peers+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.port" ] && break; sleep 0.02; done
    printf -v "$1_port" '%s' "$(cat "$work/$1.port")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "scale=2; $1 / $2" | bc; }
gbps() { echo "scale=2; 1.073741824 / $1" | bc; }

# measure NAME FUNCTION: one run, its wall seconds appended to NAME.wall; the
# function runs the measured program under `cpu`, which appends its user and
# system seconds to NAME.cpu.
measure() {
    local start end
    cpu_log=$work/$1.cpu
    start=$(date +%s%N)
    "$2" >/dev/null
    end=$(date +%s%N)
    echo "scale=4; ($end - $start) / 1000000000" | bc >>"$work/$1.wall"
}
cpu() { /usr/bin/time -f '%U %S' -a -o "$cpu_log" "$@"; }
wall() { median <"$work/$1.wall"; }
cpu_seconds() { awk '{ print $1 + $2 }' "$work/$1.cpu" | median; }

start_peer small 100
start_peer big "$gib"
start_peer upload 100

# Start-up: 1000 sequential runs of one request for a 100-byte reply.
invocations() { for _ in $(seq 1 1000); do "$@" >/dev/null; done; }
invoke_client() { invocations "$client" -s -h 127.0.0.1 -p "$small_port" http://bench/; }
invoke_client_static() { invocations "$client_static" -s -h 127.0.0.1 -p "$small_port" http://bench/; }
invoke_floor() { invocations "$work/floor" "$small_port"; }
invoke_floor_static() { invocations "$work/floor-static" "$small_port"; }
invoke_curl() { invocations curl -s -x "http://127.0.0.1:$small_port" http://bench/ -o /dev/null; }

# Relays of 1 GiB into each sink, and an upload of 1 GiB.
pipe_client() { cpu "$client" -h 127.0.0.1 -p "$big_port" http://bench/ | cat >/dev/null; }
pipe_curl() { cpu curl -s -x "http://127.0.0.1:$big_port" http://bench/ | cat >/dev/null; }
pipe_splice() { cpu "$limits" "$big_port" splice | cat >/dev/null; }
pipe_copy() { cpu "$limits" "$big_port" copy | cat >/dev/null; }
null_client() { cpu "$client" -h 127.0.0.1 -p "$big_port" http://bench/ >/dev/null; }
null_curl() { cpu curl -s -x "http://127.0.0.1:$big_port" http://bench/ >/dev/null; }
null_splice() { cpu "$limits" "$big_port" splice >/dev/null; }
null_copy() { cpu "$limits" "$big_port" copy >/dev/null; }
silent_client() { cpu "$client" -s -h 127.0.0.1 -p "$big_port" http://bench/; }
silent_curl() { cpu curl -s -x "http://127.0.0.1:$big_port" http://bench/ -o /dev/null; }
silent_splice() { null_splice; }
silent_copy() { null_copy; }
upload_client() { cpu "$client" -s -m PUT -P "$work/body" -h 127.0.0.1 -p "$upload_port" http://bench/; }
upload_curl() { cpu curl -s -x "http://127.0.0.1:$upload_port" -H 'Expect:' -T "$work/body" http://bench/ -o /dev/null; }
upload_sendfile() { cpu "$limits" "$upload_port" sendfile "$work/body"; }

# rotated ROUND WORD...: the words, starting at the ROUND-th one.
rotated() {
    local round=$1
    shift
    local words=("$@") i
    for i in "${!words[@]}"; do echo "${words[(i + round) % ${#words[@]}]}"; done
}

# Each round runs every measurement once, so that a drift of the machine
# falls on all of them alike, and in an order that turns from round to round,
# so that no tool always follows the same one.
for round in $(seq 1 "$rounds"); do
    for tool in $(rotated "$round" client floor client_static floor_static curl); do
        measure "invoke_$tool" "invoke_$tool"
    done
    for sink in $(rotated "$round" pipe null silent); do
        for tool in $(rotated "$round" client curl splice copy); do
            measure "${sink}_$tool" "${sink}_$tool"
        done
    done
    for tool in $(rotated "$round" client curl sendfile); do
        measure "upload_$tool" "upload_$tool"
    done
done

rss_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
rss_client=$(for _ in $(seq 1 "$rounds"); do rss_kb "$client" -s -h 127.0.0.1 -p "$small_port" http://bench/; done | median)
rss_floor=$(for _ in $(seq 1 "$rounds"); do rss_kb "$work/floor" "$small_port"; done | median)
rss_curl=$(for _ in $(seq 1 "$rounds"); do rss_kb curl -s -x "http://127.0.0.1:$small_port" http://bench/ -o /dev/null; done | median)

# Ping: the client's reported round trips beside the peer's own
# accept-to-close times for the same 20 requests; the peer waits 20 ms.
start_peer ping 100 "$work/ping.log" 20
"$client" -h 127.0.0.1 -p "$ping_port" -g 20 http://bench/ 2>"$work/ping.out"
reported_ms=$(awk '/secs$/ { gsub(/secs/, ""); sum += $NF; n++ } END { printf "%.3f", 1000 * sum / n }' "$work/ping.out")
peer_ms=$(awk '{ sum += $2; n++ } END { printf "%.3f", sum / n / 1000 }' "$work/ping.log")

# The ping schedule: 21 requests one second apart, seen at the listener.
# schedule NAME DELAY_MS COMMAND...: mean start-to-start gap and median
# deviation from one second, in ms.
schedule() {
    local name=$1
    shift 2
    local port_var="${name}_port"
    "${@//PORT/${!port_var}}" >/dev/null 2>&1
    awk '{ print $1 }' "$work/$name.log" | tail -21 |
        awk 'NR > 1 { print ($1 - last) / 1000 } { last = $1 }' >"$work/$name.gaps"
    local mean deviation
    mean=$(awk '{ sum += $1 } END { printf "%.3f", sum / NR }' "$work/$name.gaps")
    deviation=$(awk '{ d = $1 - 1000; print d < 0 ? -d : d }' "$work/$name.gaps" | median)
    printf '%s %.3f\n' "$mean" "$deviation"
}
declare -A gaps
for delay in 0 200; do
    for name in client httping httpingai; do
        start_peer "$name$delay" 100 "$work/$name$delay.log" "$delay"
    done
done
for delay in 0 200; do
    gaps[client_$delay]=$(schedule "client$delay" "$delay" "$client" -h 127.0.0.1 -p PORT -g 21 -I 1 http://bench/)
    gaps[httping_$delay]=$(schedule "httping$delay" "$delay" httping -x 127.0.0.1:PORT -g http://bench/ -c 21 -i 1 -q)
    gaps[httping_ai_$delay]=$(schedule "httpingai$delay" "$delay" httping -x 127.0.0.1:PORT -g http://bench/ -c 21 -i 1 --ai -q)
done

printf '\n%s, %d rounds, medians\n\n' "$(date -u +%Y-%m-%d)" "$rounds"
printf '| start-up | client | floor | client/floor | curl | curl/client |\n|---|---|---|---|---|---|\n'
for mode in "" _static; do
    printf '| 1000 invocations, 100-byte reply, %s (s) | %s | %s | %s | %s | %s |\n' \
        "$([ -z "$mode" ] && echo dynamic || echo static)" \
        "$(wall "invoke_client$mode")" "$(wall "invoke_floor$mode")" \
        "$(ratio "$(wall "invoke_client$mode")" "$(wall "invoke_floor$mode")")" \
        "$(wall invoke_curl)" "$(ratio "$(wall invoke_curl)" "$(wall "invoke_client$mode")")"
done
fastest() { sort -g "$work/$1.wall" | head -1; }
printf '| the fastest rounds, dynamic and static (ratio) | | | %s, %s | | |\n' \
    "$(ratio "$(fastest invoke_client)" "$(fastest invoke_floor)")" \
    "$(ratio "$(fastest invoke_client_static)" "$(fastest invoke_floor_static)")"
printf '| peak RSS of one run (MB) | %s | %s | %s | %s | %s |\n' \
    "$(echo "scale=2; $rss_client / 1024" | bc)" "$(echo "scale=2; $rss_floor / 1024" | bc)" \
    "$(ratio "$rss_client" "$rss_floor")" "$(echo "scale=2; $rss_curl / 1024" | bc)" "$(ratio "$rss_curl" "$rss_client")"

printf '\n| 1 GiB (GB/s; CPU s/GiB) | client | splice loop | 64 KiB loop | client/faster limit | curl | client CPU | curl CPU |\n'
printf '|---|---|---|---|---|---|---|---|\n'
declare -A label=(
    [pipe]="through a pipe into cat" [null]="to /dev/null" [silent]="with -s (curl -o /dev/null)"
    [client]="client -g 21 -I 1" [httping]="httping -i 1" [httping_ai]="httping -i 1 --ai")
for sink in pipe null silent; do
    faster=$(printf '%s\n%s\n' "$(wall "${sink}_splice")" "$(wall "${sink}_copy")" | sort -g | head -1)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "${label[$sink]}" \
        "$(gbps "$(wall "${sink}_client")")" "$(gbps "$(wall "${sink}_splice")")" "$(gbps "$(wall "${sink}_copy")")" \
        "$(ratio "$faster" "$(wall "${sink}_client")")" "$(gbps "$(wall "${sink}_curl")")" \
        "$(cpu_seconds "${sink}_client")" "$(cpu_seconds "${sink}_curl")"
done
printf '| upload with -P (curl -T; limit: sendfile loop) | %s | %s | | %s | %s | %s | %s |\n' \
    "$(gbps "$(wall upload_client)")" "$(gbps "$(wall upload_sendfile)")" \
    "$(ratio "$(wall upload_sendfile)" "$(wall upload_client)")" "$(gbps "$(wall upload_curl)")" \
    "$(cpu_seconds upload_client)" "$(cpu_seconds upload_curl)"

printf '\n| ping schedule, 21 requests at 1 s (ms) | mean gap | median deviation |\n|---|---|---|\n'
for delay in 0 200; do
    for tool in client httping httping_ai; do
        read -r mean deviation <<<"${gaps[${tool}_$delay]}"
        printf '| %s, reply after %d ms | %s | %s |\n' "${label[$tool]}" "$delay" "$mean" "$deviation"
    done
done

printf '\nPing, 20 requests (-g 20): mean reported round trip %s ms, mean peer-side accept-to-close %s ms;\n' \
    "$reported_ms" "$peer_ms"
printf 'the client adds %s ms to what it measures (the display truncates to whole milliseconds).\n' \
    "$(echo "scale=3; $reported_ms - $peer_ms" | bc)"
