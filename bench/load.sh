#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The load mode beside the load generators: requests per second of a closed
# loop at several concurrencies, against the nginx cache of
# tests/cache/cache.sh (a cache hit of 1 KiB, warmed first and checked to be a
# hit) and against load_peer.c (a threaded epoll peer that answers every
# kept-alive request at once with a 1 KiB body), for
#   client --concurrency=N --threads=T --duration=D --format=json --records=none
#   wrk -t T -c N -d Ds             (origin-form, "Host: origin.test")
#   ab -k -r -c N -t D -X PROXY     (one thread, whatever T is)
#   hey -c N -cpus T -z Ds -x PROXY
#   h2load --h1 -t T -c N -D D      (origin-form, ":authority: origin.test")
# with T the smaller of N and LOAD_THREADS, all asking for the same object
# (nginx keys its cache on the path, not on the form of the request line);
# with the user and system CPU of each per request. Then the client's open
# loop (--rate) at 50% and 90% of its closed-loop rate at the same N (the
# rate achieved against the rate asked), and its peak RSS at several
# concurrencies against the peer beside the limit of 1 MiB plus 64 KiB per
# connection over one connection.
# Medians of ROUNDS rounds (default 5); every round runs every tool once at
# each target and concurrency, in an order that turns from round to round.
#   bash bench/load.sh [ROUNDS]
# Environment: LOAD_DURATION seconds of each run (3), LOAD_THREADS (4),
# LOAD_CONCURRENCY ("1 16 256"), LOAD_TARGETS ("cache peer"), LOAD_OPEN_ROUNDS
# (3), LOAD_MEMORY ("1 1000 10000"), CACHE_WORKERS (4), LOAD_PEER_THREADS (4).
# A client without the load mode is left out (the other tools are measured).
# Needs gcc, cmake, nginx, wrk, ab, hey, h2load, jq, bc and /usr/bin/time
# (what `bash scripts/install-deps.sh bench` installs).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
duration=${LOAD_DURATION:-3}
max_threads=${LOAD_THREADS:-4}
read -r -a concurrencies <<<"${LOAD_CONCURRENCY:-1 16 256}"
read -r -a targets <<<"${LOAD_TARGETS:-cache peer}"
open_rounds=${LOAD_OPEN_ROUNDS:-3}
read -r -a memory_concurrencies <<<"${LOAD_MEMORY:-1 1000 10000}"
export CACHE_WORKERS=${CACHE_WORKERS:-4}
peer_threads=${LOAD_PEER_THREADS:-4}
work=$(mktemp -d /tmp/client-load-XXXXXX)
peer_pid=
cleanup() {
    [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
    [ -f "$work/cache/ports" ] && bash tests/cache/cache.sh stop "$work/cache"
    rm -rf "$work"
}
trap cleanup EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target client -j8 >/dev/null
client=build-bench/client
gcc -O2 -pthread -o "$work/load_peer" bench/load_peer.c

"$work/load_peer" "$work/peer.port" 1024 "$peer_threads" </dev/null >/dev/null &
peer_pid=$!
for _ in $(seq 1 100); do [ -s "$work/peer.port" ] && break; sleep 0.02; done
peer_port=$(cat "$work/peer.port")

# The cache, CACHE_WORKERS workers with room for the most connections, and
# a 1 KiB object in it.
CACHE_CONNECTIONS=$((2 * ${concurrencies[-1]} + 64)) bash tests/cache/cache.sh start "$work/cache" >/dev/null
read -r cache_port _ <"$work/cache/ports"
head -c 1024 /dev/urandom >"$work/cache/origin/1k.bin"
path=/1k.bin
url=http://origin.test$path
"$client" -s -h 127.0.0.1 -p "$cache_port" "$url"
"$client" -g 1 --format=json -h 127.0.0.1 -p "$cache_port" "$url" | grep -q '"verdict":"HIT"' ||
    { echo "load.sh: the object is not a cache hit" >&2; exit 1; }
declare -A port_of=([cache]=$cache_port [peer]=$peer_port)

# Whether this client has the load mode: a short run of two connections gives
# a summary with requests_per_s (a client without it may run on until cut).
client_loads() {
    timeout 10 "$client" -h 127.0.0.1 -p "$peer_port" --concurrency=2 --duration=1 --format=json --records=none "$url" \
        2>/dev/null | tail -1 | jq -e '.requests_per_s > 0' >/dev/null 2>&1
}
tools=(wrk ab hey h2load)
if client_loads; then
    tools=(client "${tools[@]}")
else
    echo "load.sh: this client has no load mode; it is left out" >&2
fi

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# rotated ROUND WORD...: the words, starting at the ROUND-th one.
rotated() {
    local round=$1
    shift
    local words=("$@") i
    for i in "${!words[@]}"; do echo "${words[(i + round) % ${#words[@]}]}"; done
}
threads_for() { echo $(($1 < max_threads ? $1 : max_threads)); }
# kept_for N: the client's options for N connections. One connection is the
# classic series (a connection per request, a pause between requests) unless
# it is kept and paced by nothing, as every other tool's is.
kept_for() { [ "$1" -gt 1 ] || echo "--persistent --interval=0"; }

# run_TOOL PORT N T: runs the tool for LOAD_DURATION seconds, its output in
# $work/out; parse_TOOL prints "RATE REQUESTS FAILURES" from that output.
run_client() {
    # shellcheck disable=SC2046 # the options of kept_for are words
    "$client" -h 127.0.0.1 -p "$1" --concurrency="$2" --threads="$3" $(kept_for "$2") --duration="$duration" \
        --format=json --records=none "$url"
}
parse_client() { tail -1 "$work/out" | jq -r '"\(.requests_per_s) \(.requests) \(.failed)"'; }
run_wrk() { wrk -t "$3" -c "$2" -d "${duration}s" -H 'Host: origin.test' "http://127.0.0.1:$1$path"; }
parse_wrk() {
    awk '/ requests in / { n = $1 } /^Requests\/sec:/ { r = $2 } /^  Non-2xx/ { f += $NF }
        /^  Socket errors:/ { f += $4 + $6 + $8 + $10 } END { print r, n, f + 0 }' "$work/out"
}
run_ab() { ab -k -r -c "$2" -t "$duration" -n 10000000 -X "127.0.0.1:$1" "$url" 2>&1; }
parse_ab() {
    awk '/^Complete requests:/ { n = $3 } /^Failed requests:/ { f += $3 } /^Non-2xx responses:/ { f += $3 }
        /^Requests per second:/ { r = $4 } END { print r, n, f + 0 }' "$work/out"
}
run_hey() { hey -c "$2" -cpus "$3" -z "${duration}s" -x "http://127.0.0.1:$1" "$url"; }
parse_hey() {
    awk '/^Error distribution:/ { errors = 1 } /Requests\/sec:/ { r = $2 }
        /^ *\[[0-9]+\]\t[0-9]+ responses/ { code = substr($1, 2, 3); n += $2; if (code != 200) f += $2 }
        errors && /^ *\[[0-9]+\]\t/ { f += substr($1, 2, length($1) - 2) } END { print r, n + 0, f + 0 }' "$work/out"
}
run_h2load() { h2load --h1 -t "$3" -c "$2" -D "$duration" -H ':authority: origin.test' "http://127.0.0.1:$1$path"; }
parse_h2load() {
    awk '/^finished in/ { r = $4 } /^requests:/ { n = $8; f += $10 + $12 + $14 } /^status codes:/ { f += $7 + $9 }
        END { print r, n, f + 0 }' "$work/out"
}

# measure TARGET N TOOL: one run; appends "RATE REQUESTS FAILURES CPU_S" to
# TARGET.N.TOOL, or counts a run that did not end within its time.
measure() {
    local target=$1 n=$2 tool=$3 status=0
    # shellcheck disable=SC2016 # $0 and $@ are the inner shell's
    /usr/bin/time -f '%U %S' -o "$work/time.out" timeout $((duration + 20)) \
        bash -c 'run_$0 "$@"' "$tool" "${port_of[$target]}" "$n" "$(threads_for "$n")" >"$work/out" 2>&1 ||
        status=$?
    if [ "$status" -ne 0 ]; then
        echo "$tool $status" >>"$work/$target.$n.$tool.broken"
        return
    fi
    echo "$("parse_$tool") $(tail -1 "$work/time.out" | awk '{ print $1 + $2 }')" >>"$work/$target.$n.$tool"
    [ "$tool" != client ] || tail -1 "$work/out" >"$work/$target.$n.client.json"
}
# The runs are shell functions, exported for the shell under timeout (which
# /usr/bin/time counts with its children).
export -f run_client run_wrk run_ab run_hey run_h2load kept_for
export client duration url path

for round in $(seq 1 "$rounds"); do
    for target in "${targets[@]}"; do
        for n in "${concurrencies[@]}"; do
            for tool in $(rotated "$round" "${tools[@]}"); do
                measure "$target" "$n" "$tool"
            done
        done
    done
done

# column FILE FIELD: the median of one field of a measurement's rounds ("-"
# when none ended well).
column() { if [ -f "$1" ]; then awk -v f="$2" '{ print $f }' "$1" | median; else echo "-"; fi; }
cpu_us() { if [ -f "$1" ]; then awk '$2 > 0 { printf "%.1f\n", 1e6 * $4 / $2 }' "$1" | median; else echo "-"; fi; }
whole() { if [ "$1" = - ]; then echo -; else printf '%.0f' "$1"; fi; }
declare -A label=([client]="client --concurrency=N --threads=T (N=1: --persistent --interval=0)" [wrk]="wrk -t T -c N" [ab]="ab -k -c N (one thread)"
    [hey]="hey -c N -cpus T" [h2load]="h2load --h1 -t T -c N")
declare -A target_label=([cache]="nginx cache ($CACHE_WORKERS workers), a 1 KiB hit"
    [peer]="load_peer.c ($peer_threads threads), 1 KiB")

printf '\n%s, %d rounds of %d s, medians; T = min(N, %d); load average %s before\n' "$(date -u +%Y-%m-%d)" \
    "$rounds" "$duration" "$max_threads" "$load_before"
for target in "${targets[@]}"; do
    printf '\n| %s: requests/s |' "${target_label[$target]}"
    for n in "${concurrencies[@]}"; do printf ' N=%s |' "$n"; done
    printf '\n|---|'
    for _ in "${concurrencies[@]}"; do printf -- '---|'; done
    printf '\n'
    for tool in "${tools[@]}"; do
        printf '| %s |' "${label[$tool]}"
        for n in "${concurrencies[@]}"; do printf ' %s |' "$(whole "$(column "$work/$target.$n.$tool" 1)")"; done
        printf '\n'
    done
    if [ "${tools[0]}" = client ]; then
        printf '| client of wrk |'
        for n in "${concurrencies[@]}"; do
            printf ' %.2f |' "$(echo "scale=4; $(column "$work/$target.$n.client" 1) / $(column "$work/$target.$n.wrk" 1)" | bc)"
        done
        # The same, round by round (the two ran in the same round, a few
        # seconds apart, so that a load on the machine meets both).
        printf '\n| client of wrk, the median of the rounds |'
        for n in "${concurrencies[@]}"; do
            printf ' %s |' "$(paste "$work/$target.$n.client" "$work/$target.$n.wrk" |
                awk 'NF == 8 && $5 > 0 { printf "%.2f\n", $1 / $5 }' | median)"
        done
        printf '\n'
    fi
    printf '\n| %s: CPU us per request |' "$target"
    for n in "${concurrencies[@]}"; do printf ' N=%s |' "$n"; done
    printf '\n|---|'
    for _ in "${concurrencies[@]}"; do printf -- '---|'; done
    printf '\n'
    for tool in "${tools[@]}"; do
        printf '| %s |' "$tool"
        for n in "${concurrencies[@]}"; do printf ' %s |' "$(cpu_us "$work/$target.$n.$tool")"; done
        printf '\n'
    done
    for n in "${concurrencies[@]}"; do
        for tool in "${tools[@]}"; do
            file=$work/$target.$n.$tool
            failures=$([ -f "$file" ] && awk '{ s += $3 } END { print s + 0 }' "$file" || echo 0)
            [ "$failures" = 0 ] || printf '%s at N=%s: %s failed requests over the rounds\n' "$tool" "$n" "$failures"
            [ -f "$file.broken" ] && printf '%s at N=%s: %s runs did not end well (tool, exit status): %s\n' "$tool" \
                "$n" "$(wc -l <"$file.broken")" "$(sort "$file.broken" | uniq -c | tr '\n' ' ')"
        done
    done
done

printf '\nEvery round, requests/s in the order run:\n'
for target in "${targets[@]}"; do
    for n in "${concurrencies[@]}"; do
        for tool in "${tools[@]}"; do
            [ -f "$work/$target.$n.$tool" ] || continue
            printf '%s N=%s %s: %s\n' "$target" "$n" "$tool" "$(awk '{ printf "%.0f ", $1 }' "$work/$target.$n.$tool")"
        done
    done
done

[ "${tools[0]}" = client ] || exit 0

# What the client saw in its last run at each target and concurrency.
printf '\n'
for target in "${targets[@]}"; do
    for n in "${concurrencies[@]}"; do
        [ -f "$work/$target.$n.client.json" ] || continue
        printf 'client, %s, N=%s, the last round: %s\n' "$target" "$n" \
            "$(jq -c '{requests, hits, hit_ratio, connections, errors}' "$work/$target.$n.client.json")"
    done
done

# The open loop: --rate at 50% and 90% of the closed-loop median at the same
# N; each run appends "ASKED ACHIEVED LATE LATE_P99_MS" to TARGET.N.open.PCT.
open_loop() {
    local target=$1 n=$2 pct=$3 rate
    rate=$(printf '%.0f' "$(echo "$(column "$work/$target.$n.client" 1) * $pct / 100" | bc -l)")
    # shellcheck disable=SC2046
    timeout $((duration + 20)) "$client" -h 127.0.0.1 -p "${port_of[$target]}" --concurrency="$n" \
        --threads="$(threads_for "$n")" $(kept_for "$n") --rate="$rate" --duration="$duration" --format=json --records=none "$url" |
        tail -1 | jq -r '"\(.rate_asked) \(.rate_achieved) \(.late) \(.late_p99_ms)"' >>"$work/$target.$n.open.$pct" ||
        echo "cut" >>"$work/$target.$n.open.$pct.broken"
}
cases=()
for target in "${targets[@]}"; do
    for n in "${concurrencies[@]}"; do
        for pct in 50 90; do cases+=("$target:$n:$pct"); done
    done
done
for round in $(seq 1 "$open_rounds"); do
    for one in $(rotated "$round" "${cases[@]}"); do
        IFS=: read -r target n pct <<<"$one"
        open_loop "$target" "$n" "$pct"
    done
done
printf '\n| open loop (%d runs, medians) | asked/s | achieved/s | achieved of asked | worst run | late > 1 ms | late p99 ms |\n' \
    "$open_rounds"
printf '|---|---|---|---|---|---|---|\n'
for one in "${cases[@]}"; do
    IFS=: read -r target n pct <<<"$one"
    file=$work/$target.$n.open.$pct
    printf '| %s, N=%s, %s%% |' "$target" "$n" "$pct"
    printf ' %s | %s |' "$(whole "$(column "$file" 1)")" "$(whole "$(column "$file" 2)")"
    printf ' %s | %s |' "$(awk '$1 > 0 { printf "%.4f\n", $2 / $1 }' "$file" | median)" \
        "$(awk '$1 > 0 { printf "%.4f\n", $2 / $1 }' "$file" | sort -g | head -1)"
    printf ' %s | %s |\n' "$(column "$file" 3)" "$(column "$file" 4)"
    [ -f "$file.broken" ] && printf '(%s runs cut)\n' "$(wc -l <"$file.broken")"
done

# Memory: the peak RSS of a run of N connections against the peer, beside
# one connection's and the limit.
memory() {
    local n=$1
    # shellcheck disable=SC2046
    /usr/bin/time -f '%M' -o "$work/time.out" timeout 30 "$client" -h 127.0.0.1 -p "$peer_port" --concurrency="$n" \
        --threads="$(threads_for "$n")" $(kept_for "$n") --duration=2 --format=json --records=none "$url" >"$work/memory.out" 2>&1 ||
        { echo "cut" >>"$work/memory.$n.broken"; return; }
    echo "$(tail -1 "$work/time.out") $(tail -1 "$work/memory.out" | jq -r '"\(.connections) \(.requests)"')" \
        >>"$work/memory.$n"
}
hard_limit=$(ulimit -Hn)
for round in $(seq 1 "$open_rounds"); do
    for n in $(rotated "$round" "${memory_concurrencies[@]}"); do
        [ "$hard_limit" = unlimited ] || [ "$n" -lt $((hard_limit - 64)) ] || continue
        memory "$n"
    done
done
printf '\n| peak RSS (%d runs of 2 s against the peer, medians) | KiB | connections opened | over one connection | limit | within |\n' \
    "$open_rounds"
printf '|---|---|---|---|---|---|\n'
one=$(column "$work/memory.${memory_concurrencies[0]}" 1)
for n in "${memory_concurrencies[@]}"; do
    file=$work/memory.$n
    if [ ! -f "$file" ]; then
        printf '| N=%s | not run (descriptor hard limit %s) |\n' "$n" "$hard_limit"
        continue
    fi
    kib=$(column "$file" 1)
    over=$((${kib%.*} - ${one%.*}))
    limit=$((1024 + 64 * (n - memory_concurrencies[0])))
    printf '| N=%s | %s | %s | %s | %s | %s |\n' "$n" "$kib" "$(column "$file" 2)" "$over" "$limit" \
        "$([ "$over" -le "$limit" ] && echo yes || echo no)"
done
printf '\nLoad average %s after.\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
