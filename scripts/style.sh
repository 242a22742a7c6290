#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that client/ and support/ keep the house style: clang-format finds
# nothing to change (.clang-format) and clang-tidy nothing to warn of
# (.clang-tidy). Fails on the first difference or warning.
#   bash scripts/style.sh          check
#   bash scripts/style.sh --fix    reformat the files in place instead
# Needs clang-format and clang-tidy (Debian packages of those names).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files 'client/*.cpp' 'client/*.h' 'support/*.cpp' 'support/*.h')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${sources[@]}"
    exit 0
fi
clang-format --dry-run --Werror "${sources[@]}"
cmake -S . -B build-style -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
status=0
for source in "${sources[@]}"; do
    [[ $source == *.cpp ]] || continue # headers are checked through the files that include them
    clang-tidy -p build-style --quiet "$source" 2>/dev/null || status=1
done
exit $status
