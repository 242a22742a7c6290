#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the parent project of tests/consumer-subdir in DIR, runs its own
# test with ctest and installs it: its install tree holds the consumer alone,
# and with -DSUPPORT_INSTALL=ON the library's files beside it.
#   bash tests/consumer-subdir/check.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: check.sh DIR}
rm -rf "$dir"
fail() { echo "FAILED: $*" >&2; exit 1; }

for install_library in OFF ON; do
    build=$dir/build-$install_library
    prefix=$dir/prefix-$install_library
    cmake -S "$here" -B "$build" -DSUPPORT_INSTALL=$install_library >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configure"; }
    cmake --build "$build" -j4 >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "build"; }
    tested=$(ctest --test-dir "$build" --output-on-failure) || { echo "$tested"; fail "the parent's own test"; }
    grep -q '100% tests passed, 0 tests failed out of 1$' <<<"$tested" || { echo "$tested"; fail "the parent ran no test"; }
    cmake --install "$build" --prefix "$prefix" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "install"; }
    installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
    expected="./bin/consumer "
    if [ $install_library = ON ]; then
        expected="./bin/consumer ./include/support/support.h ./lib/cmake/support/supportConfig.cmake \
./lib/cmake/support/supportConfigVersion.cmake ./lib/cmake/support/supportTargets-noconfig.cmake \
./lib/cmake/support/supportTargets.cmake ./lib/libsupport.a ./lib/pkgconfig/support.pc "
    fi
    [ "$installed" = "$expected" ] || fail "SUPPORT_INSTALL=$install_library installs: $installed; expected: $expected"
    echo "ok: SUPPORT_INSTALL=$install_library: $installed"
done
rm -rf "$dir" "$dir.log"
