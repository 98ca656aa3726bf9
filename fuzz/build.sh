#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan into build-fuzz/, and
# runs one when named:  fuzz/build.sh [Parser [seconds]]   e.g. fuzz/build.sh PropertyList 600
# Each target is fuzz/<layer>/<Parser>Fuzz.cpp; a corpus grows in build-fuzz/corpus/<Parser>,
# starting from the seed inputs in fuzz/<layer>/seeds/<Parser>/ where there are any.
# Without a name, every target is built and then run from its seeds for a few seconds
# (fuzz/smoke.sh), so that one which cannot even take its seeds fails the build here.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang and its runtimes (libFuzzer among them) come with the deps: CI's sanitizer tree uses them.
scripts/install-deps
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_FUZZ=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF

if [ $# -eq 0 ]; then
  exec fuzz/smoke.sh build-fuzz
fi
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake --build build-fuzz -j "${JOBS:-4}" --target "fuzz_$1"
mkdir -p "build-fuzz/corpus/$1"
seeds=$(find fuzz -path "*/seeds/$1" -type d -print -quit)
"build-fuzz/fuzz_$1" -max_total_time="${2:-60}" "build-fuzz/corpus/$1" ${seeds:+"$seeds"}
