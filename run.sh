#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client and runs it.
#   ./run.sh                 against a throwaway local cache (nginx on
#                            127.0.0.1): one fetch with -v, If-Modified-Since
#                            with the origin's date and an older one (304 and
#                            200), then a ping series of 3, plainly and with a
#                            detail record of each request; everything started
#                            is stopped again
#   ./run.sh OPTIONS... URL  against your own cache, e.g.
#                            ./run.sh -h cache.example.net -p 3128 http://example.com/
# Each step prints one line on standard error; what apt and the build print
# goes to build/run.log. Standard output is the client's alone.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p build
log=$PWD/build/run.log
: >"$log"
step() { # step TEXT COMMAND...: runs COMMAND with its output in the log
    local text=$1
    shift
    echo "$text" >&2
    "$@" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; echo "run.sh: failed; see $log" >&2; exit 1; }
}
step "Installing what is missing (apt's output: build/run.log)" env INSTALL_DEPS_LOG="$log" bash scripts/install-deps.sh run
step "Configuring the build (build/)" cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
step "Building the client (build/client)" cmake --build build --target client -j"$(nproc)"

if [ $# -gt 0 ]; then
    exec build/client "$@"
fi

dir=$(mktemp -d /tmp/client-demo-XXXXXX)
trap 'bash tests/cache/cache.sh stop "$dir"; rm -rf "$dir"' EXIT
step "Starting a local cache (nginx) and its origin" bash tests/cache/cache.sh start "$dir"
read -r cache_port _ <"$dir/ports"

show() {
    echo "\$ client $*" >&2
    build/client "$@"
    echo >&2
}

echo "The cache listens on 127.0.0.1:$cache_port in front of a small origin." >&2
echo >&2
show -v -h 127.0.0.1 -p "$cache_port" http://origin.test/index.html
# The origin's files are dated 2001-02-03 04:05:06 UTC (981173106): nginx
# answers 304 for exactly that date, and the whole file for an older one.
show -h 127.0.0.1 -p "$cache_port" -i 981173106 http://origin.test/index.html
show -h 127.0.0.1 -p "$cache_port" -i 981000000 http://origin.test/index.html
show -h 127.0.0.1 -p "$cache_port" -g 3 http://origin.test/index.html
# The same series with a record of each request: its status, the cache's
# verdict and its phases to the microsecond.
show -h 127.0.0.1 -p "$cache_port" -g 3 --interval=0.2 --format=detail http://origin.test/index.html
echo "With a cache of your own: build/client -h HOST -p PORT URL" >&2
