#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up and memory of one small request beside the floor (floor.c), in
# pairs: each pair runs a batch of INVOCATIONS sequential runs of the floor
# and of the client (and of each EARLIER_CLIENT given) against the same
# loopback peer (peer.c, a 100-byte reply), the order turning from pair to
# pair, and the peak RSS of one run of each. It prints the medians of the
# batch times, of their ratios to the floor's batch of the same pair, and of
# the peak RSS and its ratio; then what the client's binary carries (its
# text size, the exception machinery, the libraries loaded at start-up).
#   bash bench/floor.sh [PAIRS] [EARLIER_CLIENT...]   (default 40 pairs)
# INVOCATIONS sets the batch (default 200). Needs gcc, cmake, bc, binutils
# and /usr/bin/time (Debian packages "bc binutils time").
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-40}
earlier=("${@:2}")
batch=${INVOCATIONS:-200}
work=$(mktemp -d /tmp/client-floor-bench-XXXXXX)
peer_pid=
cleanup() {
    [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIENT_STATIC=OFF >/dev/null
cmake --build build-bench --target client -j"$(nproc)" >/dev/null
gcc -O2 -o "$work/peer" bench/peer.c
gcc -O2 -o "$work/floor" bench/floor.c
client=build-bench/client

"$work/peer" "$work/port" 100 </dev/null >/dev/null &
peer_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.02; done
port=$(cat "$work/port")

# command TOOL: sets cmd to the command line of one run of TOOL.
command_of() {
    case "$1" in
    floor) cmd=("$work/floor" "$port") ;;
    client) cmd=("$client" -s -h 127.0.0.1 -p "$port" http://bench/) ;;
    earlier*) cmd=("${earlier[${1#earlier}]}" -s -h 127.0.0.1 -p "$port" http://bench/) ;;
    esac
}
# batch_seconds TOOL: the wall seconds of a batch of runs of TOOL.
batch_seconds() {
    local cmd start end
    command_of "$1"
    start=$(date +%s%N)
    for _ in $(seq 1 "$batch"); do "${cmd[@]}" >/dev/null; done
    end=$(date +%s%N)
    echo "scale=6; ($end - $start) / 1000000000" | bc
}
# rss_kb TOOL: the peak RSS of one run of TOOL, in KiB.
rss_kb() {
    local cmd
    command_of "$1"
    /usr/bin/time -f '%M' "${cmd[@]}" 2>&1 >/dev/null | tail -1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "scale=4; $1 / $2" | bc; }

tools=(floor client)
declare -A label=([floor]="floor (floor.c)" [client]="client")
for i in "${!earlier[@]}"; do
    tools+=("earlier$i")
    label[earlier$i]=${earlier[$i]}
done
for pair in $(seq 1 "$pairs"); do
    declare -A seconds=() kb=()
    for i in "${!tools[@]}"; do
        tool=${tools[(i + pair) % ${#tools[@]}]}
        seconds[$tool]=$(batch_seconds "$tool")
        kb[$tool]=$(rss_kb "$tool")
    done
    for tool in "${tools[@]}"; do
        echo "${seconds[$tool]}" >>"$work/$tool.seconds"
        ratio "${seconds[$tool]}" "${seconds[floor]}" >>"$work/$tool.ratio"
        echo "${kb[$tool]}" >>"$work/$tool.kb"
        ratio "${kb[$tool]}" "${kb[floor]}" >>"$work/$tool.kb-ratio"
    done
done

printf '\n%s, %d pairs of %d runs each, medians\n\n' "$(date -u +%Y-%m-%d)" "$pairs" "$batch"
printf '| one small request | %d runs (s) | of the floor | peak RSS (KiB) | of the floor |\n|---|---|---|---|---|\n' "$batch"
for tool in "${tools[@]}"; do
    printf '| %s | %s | %s | %s | %s |\n' "${label[$tool]}" "$(median <"$work/$tool.seconds")" \
        "$(median <"$work/$tool.ratio")" "$(median <"$work/$tool.kb")" "$(median <"$work/$tool.kb-ratio")"
done

printf '\nThe client binary: text %s bytes; ' "$(size "$client" | awk 'NR == 2 { print $1 }')"
carried=$(nm "$client" | grep -Eo '(__cxa_throw|__gxx_personality_v0|__cxa_demangle)$' | sort -u | tr '\n' ' ' || true)
printf 'exception machinery: %s; ' "${carried:-none}"
printf 'loaded at start-up: %s\n' "$(readelf -d "$client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
