#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cost of the measurement layer: requests per second of a back-to-back
# series in each output format beside the least C code that makes the same
# exchanges (series.c) and httping's flood mode, and the relay of 1 GiB with
# and without the detail records. Medians of ROUNDS rounds, the order turning
# from round to round.
#   bash bench/measure.sh [ROUNDS] [COUNT]   (default 5 rounds, 2000 requests)
# Needs gcc, cmake, httping and bc (Debian packages "httping bc").
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
count=${2:-2000}
work=$(mktemp -d /tmp/client-measure-XXXXXX)
peers=()
cleanup() {
    for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target client -j"$(nproc)" >/dev/null
gcc -O2 -o "$work/peer" bench/peer.c
gcc -O2 -o "$work/series" bench/series.c
client=build-bench/client

start_peer() { # start_peer NAME REPLY_BYTES: sets NAME_port
    "$work/peer" "$work/$1.port" "$2" </dev/null >/dev/null &
    peers+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.port" ] && break; sleep 0.02; done
    printf -v "$1_port" '%s' "$(cat "$work/$1.port")"
}
start_peer small 100
start_peer big 1073741824

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { # seconds COMMAND...: the wall time of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo "scale=4; ($end - $start) / 1000000000" | bc
}

series_classic() { "$client" -h 127.0.0.1 -p "$small_port" -g "$count" --interval=0 http://bench/; }
series_detail() { "$client" -h 127.0.0.1 -p "$small_port" -g "$count" --interval=0 --format=detail http://bench/; }
series_json() { "$client" -h 127.0.0.1 -p "$small_port" -g "$count" --interval=0 --format=json http://bench/; }
series_floor() { "$work/series" "$small_port" "$count"; }
series_httping() { httping -f -q -c "$count" -x "127.0.0.1:$small_port" -g http://bench/; }
relay_classic() { "$client" -h 127.0.0.1 -p "$big_port" -g 1 http://bench/; }
relay_detail() { "$client" -h 127.0.0.1 -p "$big_port" -g 1 --format=detail http://bench/; }
relay_json() { "$client" -h 127.0.0.1 -p "$big_port" -g 1 --format=json http://bench/; }

names=(series_classic series_detail series_json series_floor series_httping relay_classic relay_detail relay_json)
for round in $(seq 1 "$rounds"); do
    for i in "${!names[@]}"; do
        name=${names[$(((i + round) % ${#names[@]}))]}
        seconds "$name" >>"$work/$name.wall"
    done
done
wall() { median <"$work/$1.wall"; }
rps() { echo "scale=0; $count / $(wall "$1")" | bc; }
gbps() { echo "scale=2; 1.073741824 / $(wall "$1")" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }

echo "| $count requests back to back | requests/s | of classic |"
echo "|---|---|---|"
for name in series_classic series_detail series_json series_floor series_httping; do
    echo "| ${name#series_} | $(rps "$name") | $(ratio "$(rps "$name")" "$(rps series_classic)") |"
done
echo
echo "| 1 GiB with -g 1 (drained) | GB/s | of classic |"
echo "|---|---|---|"
for name in relay_classic relay_detail relay_json; do
    echo "| ${name#relay_} | $(gbps "$name") | $(ratio "$(gbps "$name")" "$(gbps relay_classic)") |"
done
