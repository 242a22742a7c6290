#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the client, the library and the tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCLIENT_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
