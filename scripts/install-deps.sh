#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a fresh machine lacks for the given job:
#   run    building the client (with TLS: OpenSSL's headers) and the local
#          demo cache (the openssl command makes its certificates)
#   test   the above, plus the test framework and the tools and second
#          cache (Traffic Server) that the tests use, the system's trust
#          store that the TLS tests meet, the Monitoring Plugins' Perl
#          parser that reads the check's performance data, and HdrHistogram
#          (Java) with a JDK to run it, whose own percentile table the tests
#          compare with
#   bench  the test packages, plus curl, bc, time, httping, jq and the load
#          generators wrk, apache2-utils (ab), hey and nghttp2-client
#          (h2load), which bench/ uses
#   ci     the test packages, plus the fuzzer's compiler, man-page tools and what
#          builds and checks the Debian packages and the RPMs (elfutils:
#          the eu-strip that rpmbuild's debuginfo step calls); only this job
#          builds packages
# A package counts as present only when dpkg has it fully installed ("install
# ok installed"): one removed with its configuration files left, or half
# installed, is installed again. As root it installs with apt-get, writing
# apt's output to the log named by INSTALL_DEPS_LOG if that is set; as
# another user it names what is missing and goes on, so that the tests that
# need it are skipped with their reasons.
set -euo pipefail
job=${1:-test}

packages=(cmake g++ make libssl-dev openssl)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || packages+=(nginx-light)
case "$job" in
test | bench | ci)
    packages+=(libgtest-dev iproute2 util-linux locales bash-completion zsh tmux valgrind trafficserver ca-certificates
        libmonitoring-plugin-perl default-jdk-headless libhdrhistogram-java prometheus python3-prometheus-client) ;;
esac
[ "$job" = bench ] && packages+=(curl bc time httping jq wrk apache2-utils hey nghttp2-client)
[ "$job" = ci ] && packages+=(clang libclang-rt-14-dev clang-format clang-tidy groff-base man-db dpkg-dev debhelper lintian pkgconf
    binutils rpm rpmlint debugedit elfutils)

installed() { # installed PACKAGE: true when dpkg has all of PACKAGE
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}
missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them; tests that need them are skipped)" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
log=${INSTALL_DEPS_LOG:-/dev/stdout}
if ! { apt-get update && apt-get install -y "${missing[@]}"; } >>"$log" 2>&1; then
    [ "$log" = /dev/stdout ] || tail -n 20 "$log" >&2
    echo "install-deps: could not install ${missing[*]}" >&2
    exit 1
fi
