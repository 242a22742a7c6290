#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a fresh machine lacks for the given job:
#   run    building the client and the local demo cache
#   test   the above, plus the test framework and the tools and second
#          cache (Traffic Server) that the tests use
#   ci     the above, plus the fuzzer's compiler, man-page and package tools
# Installs only as root with apt-get; otherwise it names what is missing.
set -euo pipefail
job=${1:-test}

packages=(cmake g++ make)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || packages+=(nginx-light)
case "$job" in
test | ci) packages+=(libgtest-dev iproute2 locales bash-completion valgrind trafficserver) ;;
esac
[ "$job" = ci ] && packages+=(clang libclang-rt-14-dev groff-base man-db dpkg-dev lintian pkgconf binutils
    rpm rpmlint)

missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
else
    echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
fi
