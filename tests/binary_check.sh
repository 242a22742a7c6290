#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds what the built client carries: none of the C++ exception machinery
# (nothing in it throws, and a single call that may throw pulls in the
# unwinder, the exception classes and the demangler), and no library loaded
# at start-up beyond the C library's own (no C++ runtime, no libm).
#   bash tests/binary_check.sh CLIENT
set -euo pipefail
client=$1
for tool in nm readelf; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (binutils)"; exit 77; }
done
status=0
symbols=$(nm "$client")
for symbol in __cxa_throw __gxx_personality_v0 __cxa_demangle; do
    if grep -Eq "[ .]$symbol\$" <<<"$symbols"; then
        echo "the client carries $symbol" >&2
        status=1
    fi
done
needed=$(readelf -d "$client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in $needed; do
    case "$library" in
    libstdc++* | libgcc_s* | libm.so*)
        echo "the client loads $library at start-up" >&2
        status=1
        ;;
    esac
done
exit $status
