#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan into build-fuzz/, and
# runs one when named:  fuzz/build.sh [Parser [seconds]]   e.g. fuzz/build.sh PropertyList 600
# Each target is fuzz/<layer>/<Parser>Fuzz.cpp; a corpus grows in build-fuzz/corpus/<Parser>,
# starting from the seed inputs in fuzz/<layer>/seeds/<Parser>/ where there are any.
# Without a name, every target is built and then run from its seeds for SMOKE_SECONDS (3)
# each, so that one which cannot even take its seeds fails the build here.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang and its runtimes (libFuzzer among them) come with the deps: CI's sanitizer tree uses them.
scripts/install-deps
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_FUZZ=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

seedsOf() { find fuzz -path "*/seeds/$1" -type d -print -quit; }

if [ $# -eq 0 ]; then
  names=$(find fuzz -name '*Fuzz.cpp' -printf '%f\n' | sed 's/Fuzz\.cpp$//' | sort)
  cmake --build build-fuzz -j "${JOBS:-4}" --target $(printf 'fuzz_%s ' $names)
  # A scratch corpus, so that the smoke run neither writes into the seeds nor grows a corpus.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  failed=()
  for name in $names; do
    seeds=$(seedsOf "$name")
    mkdir -p "$scratch/$name"
    echo "== fuzz_$name from ${seeds:-no seeds}"
    if ! "build-fuzz/fuzz_$name" -max_total_time="${SMOKE_SECONDS:-3}" -print_final_stats=1 \
        "$scratch/$name" ${seeds:+"$seeds"} >"$scratch/$name.log" 2>&1; then
      tail -n 40 "$scratch/$name.log"
      failed+=("$name")
    else
      grep -E '^(stat::number_of_executed_units|#[0-9]+.*DONE)' "$scratch/$name.log" | tail -n 2 || true
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz targets that failed from their seeds: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi
cmake --build build-fuzz -j "${JOBS:-4}" --target "fuzz_$1"
mkdir -p "build-fuzz/corpus/$1"
seeds=$(seedsOf "$1")
"build-fuzz/fuzz_$1" -max_total_time="${2:-60}" "build-fuzz/corpus/$1" ${seeds:+"$seeds"}
