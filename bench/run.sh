#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the client beside curl and a minimal C client (the floor) against
# one fast loopback peer, and prints a table of medians and ratios.
#   bash bench/run.sh [ROUNDS]     (default 5 rounds of each measurement)
# Needs gcc, cmake, curl and /usr/bin/time (Debian package "time").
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
client=build-bench/client
client_static=build-bench-static/client

# start_peer NAME REPLY_BYTES [LOG DELAY_MS]: sets NAME_port
start_peer() {
    "$work/peer" "$work/$1.port" "$2" ${3:+"$3"} ${4:+"$4"} &
    peers+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.port" ] && break; sleep 0.02; done
    printf -v "$1_port" '%s' "$(cat "$work/$1.port")"
}

seconds() { # seconds COMMAND...: wall time of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo "scale=4; ($end - $start) / 1000000000" | bc
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_peer small 100
start_peer big 1073741824

invocations() { # 1000 sequential runs of one request
    for _ in $(seq 1 1000); do "$@" >/dev/null; done
}
invoke_client() { invocations "$client" -s -h 127.0.0.1 -p "$small_port" http://bench/; }
invoke_client_static() { invocations "$client_static" -s -h 127.0.0.1 -p "$small_port" http://bench/; }
invoke_curl() { invocations curl -s -x "http://127.0.0.1:$small_port" http://bench/ -o /dev/null; }
invoke_floor() { invocations "$work/floor" "$small_port"; }
invoke_floor_static() { invocations "$work/floor-static" "$small_port"; }

peak_rss_kb() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

relay_null_client() { "$client" -h 127.0.0.1 -p "$big_port" http://bench/ >/dev/null; }
relay_null_curl() { curl -s -x "http://127.0.0.1:$big_port" http://bench/ >/dev/null; }
relay_null_floor() { "$work/floor" "$big_port" >/dev/null; }
relay_pipe_client() { "$client" -h 127.0.0.1 -p "$big_port" http://bench/ | cat >/dev/null; }
relay_pipe_curl() { curl -s -x "http://127.0.0.1:$big_port" http://bench/ | cat >/dev/null; }
relay_pipe_floor() { "$work/floor" "$big_port" | cat >/dev/null; }

declare -A result
# The start-up pairs alternate round by round, so that a drift of the machine
# falls on both alike.
for _ in $(seq 1 "$rounds"); do
    for tool in client floor client_static floor_static; do
        seconds "invoke_$tool" >>"$work/invoke_$tool"
    done
done
for tool in client floor client_static floor_static; do
    result[invoke_$tool]=$(median <"$work/invoke_$tool")
done
for tool in client curl floor; do
    [ "$tool" = curl ] && result[invoke_curl]=$(for _ in $(seq 1 "$rounds"); do seconds invoke_curl; done | median)
    result[rss_$tool]=$(for _ in $(seq 1 "$rounds"); do
        case $tool in
        client) peak_rss_kb "$client" -s -h 127.0.0.1 -p "$small_port" http://bench/ ;;
        curl) peak_rss_kb curl -s -x "http://127.0.0.1:$small_port" http://bench/ -o /dev/null ;;
        floor) peak_rss_kb "$work/floor" "$small_port" ;;
        esac
    done | median)
    for sink in null pipe; do
        result[${sink}_$tool]=$(for _ in $(seq 1 "$rounds"); do seconds "relay_${sink}_$tool"; done | median)
    done
done

# Ping overhead: the client's reported round trips beside the peer's own
# accept-to-close times for the same 20 requests. The peer waits 20 ms before
# it answers, so that the whole-millisecond display has something to show.
start_peer ping 100 "$work/ping.log" 20
"$client" -h 127.0.0.1 -p "$ping_port" -g 20 http://bench/ 2>"$work/ping.out"
reported_ms=$(awk '/secs$/ { gsub(/secs/, ""); sum += $NF; n++ } END { printf "%.3f", 1000 * sum / n }' "$work/ping.out")
peer_ms=$(awk '{ sum += $1; n++ } END { printf "%.3f", sum / n / 1000 }' "$work/ping.log")

gbps() { echo "scale=2; 1.073741824 / $1" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }

printf '\n%s, %d rounds, medians\n\n' "$(date -u +%Y-%m-%d)" "$rounds"
printf '| measurement | client | curl | floor | client/floor | curl/client |\n|---|---|---|---|---|---|\n'
printf '| 1000 invocations, 100-byte reply, dynamic (s) | %s | %s | %s | %s | %s |\n' \
    "${result[invoke_client]}" "${result[invoke_curl]}" "${result[invoke_floor]}" \
    "$(ratio "${result[invoke_client]}" "${result[invoke_floor]}")" "$(ratio "${result[invoke_curl]}" "${result[invoke_client]}")"
printf '| 1000 invocations, 100-byte reply, static (s) | %s | %s | %s | %s | %s |\n' \
    "${result[invoke_client_static]}" "${result[invoke_curl]}" "${result[invoke_floor_static]}" \
    "$(ratio "${result[invoke_client_static]}" "${result[invoke_floor_static]}")" \
    "$(ratio "${result[invoke_curl]}" "${result[invoke_client_static]}")"
printf '| peak RSS of one run (MB) | %s | %s | %s | %s | %s |\n' \
    "$(echo "scale=2; ${result[rss_client]} / 1024" | bc)" "$(echo "scale=2; ${result[rss_curl]} / 1024" | bc)" \
    "$(echo "scale=2; ${result[rss_floor]} / 1024" | bc)" \
    "$(ratio "${result[rss_client]}" "${result[rss_floor]}")" "$(ratio "${result[rss_curl]}" "${result[rss_client]}")"
for sink in null pipe; do
    label=$([ $sink = null ] && echo "1 GiB relay to /dev/null (GB/s)" || echo "1 GiB relay through a pipe (GB/s)")
    printf '| %s | %s | %s | %s | %s | %s |\n' "$label" \
        "$(gbps "${result[${sink}_client]}")" "$(gbps "${result[${sink}_curl]}")" "$(gbps "${result[${sink}_floor]}")" \
        "$(ratio "${result[${sink}_floor]}" "${result[${sink}_client]}")" "$(ratio "${result[${sink}_client]}" "${result[${sink}_curl]}")"
done
printf '\nPing, 20 requests (-g 20): mean reported round trip %s ms, mean peer-side accept-to-close %s ms;\n' \
    "$reported_ms" "$peer_ms"
printf 'the client adds %s ms to what it measures (the display truncates to whole milliseconds).\n' \
    "$(echo "scale=3; $reported_ms - $peer_ms" | bc)"
