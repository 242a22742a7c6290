#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Kept connections, framed replies and lists of URLs:
# - requests per second of a back-to-back series of cache hits against the
#   nginx cache of tests/cache/cache.sh, the client on one kept connection
#   (--persistent) beside kept_loop.c (the least C code that does the same),
#   wrk, ab -k and httping -Q, and beside a connect per request (this build
#   and EARLIER);
# - 1 GiB through a pipe into cat from peer.c, its reply framed by a
#   Content-Length or as 64 KiB chunks, beside EARLIER's relay of the same
#   bytes to the close;
# - the peak RSS of --urls over lists of 10,000 and 100,000 lines.
# Medians of ROUNDS rounds; every round runs every measurement once, in an
# order that turns from round to round.
#   bash bench/persistent.sh [ROUNDS] [EARLIER]
# ROUNDS defaults to 5; BENCH_COUNT (default 20000, a multiple of 1000) sets
# the length of the series. EARLIER is a client binary or a git revision to
# build one from (default d6ba48a, the last build that read every reply to
# the close and opened a connection per request).
# Needs gcc, cmake, nginx, wrk, ab, httping, bc and /usr/bin/time (what
# `bash scripts/install-deps.sh bench` installs).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
earlier=${2:-d6ba48a}
count=${BENCH_COUNT:-20000}
work=$(mktemp -d /tmp/client-persistent-XXXXXX)
peers=()
cleanup() {
    for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -f "$work/cache/ports" ] && bash tests/cache/cache.sh stop "$work/cache"
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target client -j8 >/dev/null
client=build-bench/client
if [ -x "$earlier" ]; then
    earlier_client=$earlier
else
    # The earlier tree is unpacked outside this one, so that nothing tracked
    # or ignored here changes.
    mkdir "$work/earlier"
    git archive "$earlier" | tar -x -C "$work/earlier"
    cmake -S "$work/earlier" -B "$work/earlier/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/earlier/build" --target client -j8 >/dev/null
    earlier_client=$work/earlier/build/client
fi
gcc -O2 -o "$work/peer" bench/peer.c
gcc -O2 -o "$work/kept_loop" bench/kept_loop.c

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "scale=2; $1 / $2" | bc; }
# rotated ROUND WORD...: the words, starting at the ROUND-th one.
rotated() {
    local round=$1
    shift
    local words=("$@") i
    for i in "${!words[@]}"; do echo "${words[(i + round) % ${#words[@]}]}"; done
}
# timed NAME COMMAND...: one run, its wall seconds appended to NAME.wall.
timed() {
    local name=$1 start end
    shift
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    echo "scale=6; ($end - $start) / 1000000000" | bc >>"$work/$name.wall"
}
wall() { median <"$work/$1.wall"; }

# start_peer NAME REPLY: sets NAME_port
start_peer() {
    "$work/peer" "$work/$1.port" "$2" </dev/null >/dev/null &
    peers+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.port" ] && break; sleep 0.02; done
    printf -v "$1_port" '%s' "$(cat "$work/$1.port")"
}

# The cache, one worker, and an object in it.
bash tests/cache/cache.sh start "$work/cache" >/dev/null
read -r cache_port origin_port _ <"$work/cache/ports"
url=http://127.0.0.1:$origin_port/index.html
host=127.0.0.1:$origin_port
"$client" -s -h 127.0.0.1 -p "$cache_port" "$url"
"$client" -g 1 --format=json -h 127.0.0.1 -p "$cache_port" "$url" | grep -q '"verdict":"HIT"' ||
    { echo "persistent.sh: the object is not a cache hit" >&2; exit 1; }
printf 'wrk.path = "%s"\n' "$url" >"$work/wrk.lua"

# The series of $count requests. wrk runs for a time and reports its own rate.
# httping -Q stops when the cache closes a kept connection (nginx does after
# its keepalive_requests, 1000 by default), so it runs in series of 1000, the
# most one connection carries; each is cut after 60 s should it stop anyway.
# cpu NAME COMMAND...: runs COMMAND, its user and system seconds appended to
# NAME.cpu.
cpu() {
    local name=$1 status=0
    shift
    /usr/bin/time -f '%U %S' -o "$work/time.out" "$@" || status=$?
    tail -1 "$work/time.out" >>"$work/$name.cpu"
    return "$status"
}
series_persistent() {
    cpu series_persistent "$client" --persistent --interval=0 -g "$count" --format=json -h 127.0.0.1 \
        -p "$cache_port" "$url" >/dev/null
}
series_quiet() {
    cpu series_quiet "$client" --persistent --interval=0 -g "$count" -s -h 127.0.0.1 -p "$cache_port" "$url" \
        >/dev/null 2>&1
}
series_kept_loop() { cpu series_kept_loop "$work/kept_loop" "$cache_port" "$count" "$url" "$host" >"$work/kept_loop.out"; }
series_ab() { cpu series_ab ab -k -c1 -n "$count" -X "127.0.0.1:$cache_port" "$url" >"$work/ab.out" 2>&1; }
series_httping() {
    for _ in $(seq 1 $((count / 1000))); do
        cpu series_httping timeout 60 httping -G -Q -f -q -c 1000 -x "127.0.0.1:$cache_port" -g "$url" ||
            echo "httping stopped" >>"$work/httping.failed"
    done
}
series_connect() {
    cpu series_connect "$client" --interval=0 -g "$count" --format=json -h 127.0.0.1 -p "$cache_port" "$url" >/dev/null
}
series_earlier() {
    cpu series_earlier "$earlier_client" --interval=0 -g "$count" --format=json -h 127.0.0.1 -p "$cache_port" "$url" \
        >/dev/null
}
series_wrk() {
    cpu series_wrk wrk -t1 -c1 -d3s -s "$work/wrk.lua" "http://127.0.0.1:$cache_port/" >"$work/wrk.out"
    awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out" >>"$work/wrk.rate"
    awk '/ requests in / { print $1 }' "$work/wrk.out" >>"$work/wrk.requests"
}
# cpu_per_request NAME: the median of the rounds' user and system
# microseconds per request (httping's rounds add up its runs).
cpu_per_request() {
    local name=$1
    if [ "$name" = wrk ]; then
        paste "$work/series_wrk.cpu" "$work/wrk.requests" | awk '{ printf "%.1f\n", 1e6 * ($1 + $2) / $3 }' | median
    elif [ "$name" = httping ]; then
        awk -v n="$count" -v runs=$((count / 1000)) '{ sum += $1 + $2 } NR % runs == 0 { printf "%.1f\n", 1e6 * sum / n; sum = 0 }' \
            "$work/series_httping.cpu" | median
    else
        awk -v n="$count" '{ printf "%.1f\n", 1e6 * ($1 + $2) / n }' "$work/series_$name.cpu" | median
    fi
}

# The relays of 1 GiB into a pipe.
gib=1073741824
start_peer close "$gib"
start_peer length "$gib:length"
start_peer chunked "$gib:chunked"
relay() { # relay NAME CLIENT PEER [OPTION]: CPU seconds to NAME.cpu
    /usr/bin/time -f '%U %S' -a -o "$work/$1.cpu" "$2" ${4:+"$4"} -h 127.0.0.1 -p "$3" http://bench/ |
        cat >/dev/null
}
relay_earlier() { relay relay_earlier "$earlier_client" "$close_port"; }
relay_close() { relay relay_close "$client" "$close_port"; }
relay_length() { relay relay_length "$client" "$length_port"; }
relay_length_kept() { relay relay_length_kept "$client" "$length_port" --persistent; }
relay_chunked() { relay relay_chunked "$client" "$chunked_port"; }
relay_chunked_kept() { relay relay_chunked_kept "$client" "$chunked_port" --persistent; }
cpu_seconds() { awk '{ print $1 + $2 }' "$work/$1.cpu" | median; }

# The lists of URLs: a fresh URL a line, against the peer of 100-byte replies.
start_peer small 100
for lines in 10000 100000; do
    seq 1 "$lines" | sed 's|.*|http://bench/object/&|' >"$work/urls$lines"
done
urls() { # urls LINES FORMAT: peak RSS in kB to urls_LINES_FORMAT.rss
    /usr/bin/time -f '%M' -a -o "$work/urls_$1_$2.rss" \
        "$client" --urls="$work/urls$1" --interval=0 --format="$2" -h 127.0.0.1 -p "$small_port" >/dev/null 2>&1
}
urls_10000_classic() { urls 10000 classic; }
urls_100000_classic() { urls 100000 classic; }
urls_10000_json() { urls 10000 json; }
urls_100000_json() { urls 100000 json; }
rss() { median <"$work/$1.rss"; }

series=(persistent quiet kept_loop wrk ab httping connect earlier)
relays=(earlier close length length_kept chunked chunked_kept)
lists=(10000_classic 100000_classic 10000_json 100000_json)
for round in $(seq 1 "$rounds"); do
    for name in $(rotated "$round" "${series[@]}"); do
        timed "series_$name" "series_$name"
    done
    for name in $(rotated "$round" "${relays[@]}"); do
        timed "relay_$name" "relay_$name"
    done
    for name in $(rotated "$round" "${lists[@]}"); do
        "urls_$name"
    done
done

# The connections of one more persistent series, from its summary.
"$client" --persistent --interval=0 -g "$count" --format=json -h 127.0.0.1 -p "$cache_port" "$url" |
    tail -1 >"$work/persistent.json"

rate() { # rate NAME: requests per second
    if [ "$1" = wrk ]; then
        printf '%.0f\n' "$(median <"$work/wrk.rate")"
    else
        echo "scale=0; $count / $(wall "series_$1")" | bc
    fi
}
declare -A label=(
    [persistent]="client --persistent --format=json" [quiet]="client --persistent -s (classic)"
    [kept_loop]="C loop on a kept connection (kept_loop.c)"
    [wrk]="wrk -t1 -c1 -d3s (its own rate)" [ab]="ab -k -c1"
    [httping]="httping -G -Q -f, $((count / 1000)) runs of -c 1000" [connect]="client, a connect per request"
    [earlier]="earlier client, a connect per request"
    [relay_earlier]="earlier client, read to the close (HTTP/1.0 peer)"
    [relay_close]="client, read to the close (HTTP/1.0 peer)"
    [relay_length]="client, Content-Length" [relay_length_kept]="client --persistent, Content-Length"
    [relay_chunked]="client, chunked" [relay_chunked_kept]="client --persistent, chunked")

printf '\n%s, %d rounds, medians\n\n' "$(date -u +%Y-%m-%d)" "$rounds"
printf '| %d cache hits back to back | requests/s | of the C loop | CPU us per request |\n|---|---|---|---|\n' "$count"
loop_rate=$(rate kept_loop)
for name in "${series[@]}"; do
    printf '| %s | %s | %s | %s |\n' "${label[$name]}" "$(rate "$name")" "$(ratio "$(rate "$name")" "$loop_rate")" \
        "$(cpu_per_request "$name")"
done
printf '\nConnections for %d requests: client --persistent %s, C loop %s, ab -k %s.\n' "$count" \
    "$(grep -o '"connections":[0-9]*' "$work/persistent.json" | cut -d: -f2)" "$(cat "$work/kept_loop.out")" \
    "$(awk -v n="$count" '/^Keep-Alive requests:/ { print n - $3 }' "$work/ab.out")"
[ -f "$work/httping.failed" ] && printf 'httping stopped %s times (cut after 60 s).\n' "$(wc -l <"$work/httping.failed")"

printf '\n| 1 GiB through a pipe into cat | GB/s | of the earlier relay | CPU s/GiB |\n|---|---|---|---|\n'
for name in "${relays[@]}"; do
    printf '| %s | %s | %s | %s |\n' "${label[relay_$name]}" \
        "$(echo "scale=2; 1.073741824 / $(wall "relay_$name")" | bc)" \
        "$(ratio "$(wall relay_earlier)" "$(wall "relay_$name")")" "$(cpu_seconds "relay_$name")"
done
printf '\nchunked of Content-Length: %s; with --persistent %s.\n' \
    "$(ratio "$(wall relay_length)" "$(wall relay_chunked)")" \
    "$(ratio "$(wall relay_length_kept)" "$(wall relay_chunked_kept)")"

printf '\n| --urls, --interval=0, peak RSS (kB) | 10,000 lines | 100,000 lines | 100,000 of 10,000 |\n|---|---|---|---|\n'
for format in classic json; do
    printf '| --format=%s | %s | %s | %s |\n' "$format" "$(rss "urls_10000_$format")" "$(rss "urls_100000_$format")" \
        "$(echo "scale=3; $(rss "urls_100000_$format") / $(rss "urls_10000_$format")" | bc)"
done
