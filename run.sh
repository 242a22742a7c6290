#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client and runs it.
#   ./run.sh                 against a throwaway local cache (nginx on
#                            127.0.0.1): one fetch with -v, then a ping series
#                            of 3; everything started is stopped again
#   ./run.sh OPTIONS... URL  against your own cache, e.g.
#                            ./run.sh -h cache.example.net -p 3128 http://example.com/
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target client -j"$(nproc)" >/dev/null

if [ $# -gt 0 ]; then
    exec build/client "$@"
fi

dir=$(mktemp -d /tmp/client-demo-XXXXXX)
trap 'bash tests/cache/cache.sh stop "$dir"; rm -rf "$dir"' EXIT
bash tests/cache/cache.sh start "$dir"
read -r cache_port _ <"$dir/ports"

show() {
    echo "\$ client $*" >&2
    build/client "$@"
    echo >&2
}

echo "A local cache listens on 127.0.0.1:$cache_port in front of a small origin." >&2
echo >&2
show -v -h 127.0.0.1 -p "$cache_port" http://origin.test/index.html
show -h 127.0.0.1 -p "$cache_port" -g 3 http://origin.test/index.html
echo "With a cache of your own: build/client -h HOST -p PORT URL" >&2
