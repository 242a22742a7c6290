#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzzers with clang (HTTP dates, the reply's framing, the load's
# JSON summary) and runs each for the given number of seconds (default 30).
# Fails on any crash or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
mkdir -p build-fuzz/corpus
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. fuzz/http_date_fuzz.cpp support/*.cpp -o build-fuzz/http_date_fuzz
# New inputs go to a scratch corpus; the committed seeds stay as they are.
build-fuzz/http_date_fuzz -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus/http_date
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. fuzz/framing_fuzz.cpp client/http/framing.cpp client/http/head.cpp -o build-fuzz/framing_fuzz
mkdir -p build-fuzz/framing-corpus
build-fuzz/framing_fuzz -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/framing- build-fuzz/framing-corpus fuzz/corpus/framing
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. fuzz/summary_fuzz.cpp client/report/summary.cpp client/report/stats.cpp client/http/head.cpp client/run/start_values.cpp -o build-fuzz/summary_fuzz
mkdir -p build-fuzz/summary-corpus
build-fuzz/summary_fuzz -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/summary- build-fuzz/summary-corpus fuzz/corpus/summary
