#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a whole fetch takes through a name with three silent IPv6
# addresses and one IPv4 address that answers: the client beside curl (and
# beside an earlier build of the client, when one is given), in a network
# namespace of its own where 2001:db8::/64 lies behind an interface that
# drops everything. Prints the median of each, in milliseconds.
#   bash bench/connect.sh [ROUNDS] [EARLIER_CLIENT]     (as root; default 9 rounds)
# Needs gcc, cmake, curl, iproute2 and util-linux (unshare).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
earlier=${2:-}

if [ -z "${CLIENT_BENCH_INSIDE:-}" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench --target client -j"$(nproc)" >/dev/null
    exec env CLIENT_BENCH_INSIDE=1 unshare --net --mount --propagation private bash "$0" "$rounds" "$earlier"
fi

work=$(mktemp -d /tmp/client-bench-XXXXXX)
peer_pid=
trap '[ -z "$peer_pid" ] || kill "$peer_pid"; rm -rf "$work"' EXIT
gcc -O2 -o "$work/peer" bench/peer.c

ip link set lo up
ip link add silent0 type dummy 2>/dev/null || ip link add silent0 type ifb
ip link set silent0 up
ip -6 addr add 2001:db8::1/64 dev silent0 nodad
printf '2001:db8::2 dual.test\n2001:db8::3 dual.test\n2001:db8::4 dual.test\n127.0.0.1 dual.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

"$work/peer" "$work/port" 100 </dev/null >/dev/null &
peer_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.02; done
port=$(cat "$work/port")

# median_ms COMMAND...: the median wall time of ROUNDS runs.
median_ms() {
    local times=()
    for _ in $(seq 1 "$rounds"); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'
}

echo "| three silent IPv6 addresses, then IPv4 (ms) | median of $rounds |"
echo "|---|---|"
echo "| client | $(median_ms build-bench/client -h dual.test -p "$port" -s http://dual.test/) |"
if [ -n "$earlier" ]; then
    echo "| earlier client | $(median_ms "$earlier" -h dual.test -p "$port" -s http://dual.test/) |"
fi
echo "| curl -x dual.test | $(median_ms curl -s -o /dev/null -x "http://dual.test:$port" http://dual.test/) |"
