#!/usr/bin/env bash
# Builds every fuzz target in a tree configured with ORV_FUZZ=ON and runs each from its seeds
# for SMOKE_SECONDS (3), JOBS (4) at a time, so that one which cannot even take its seeds fails
# here. fuzz/build.sh runs it on build-fuzz/, CI on its sanitizer tree:
#   fuzz/smoke.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
jobs=${JOBS:-4}
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

names=$(find fuzz -name '*Fuzz.cpp' -printf '%f\n' | sed 's/Fuzz\.cpp$//' | sort)
cmake --build "$build" -j "$jobs" --target fuzz-targets

# A scratch corpus, so that the run neither writes into the seeds nor grows a corpus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
runOne() {
  local name=$1 seeds
  seeds=$(find fuzz -path "*/seeds/$name" -type d -print -quit)
  mkdir -p "$scratch/$name"
  "$build/fuzz_$name" -max_total_time="${SMOKE_SECONDS:-3}" -print_final_stats=1 \
    "$scratch/$name" ${seeds:+"$seeds"} >"$scratch/$name.log" 2>&1 || touch "$scratch/$name.failed"
}
started=$(date +%s)
running=0
for name in $names; do
  runOne "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for name in $names; do
  echo "== fuzz_$name"
  if [ -e "$scratch/$name.failed" ]; then
    tail -n 40 "$scratch/$name.log"
    failed+=("$name")
  else
    grep -E '^(stat::number_of_executed_units|#[0-9]+.*DONE)' "$scratch/$name.log" | tail -n 2 || true
  fi
done
echo "all fuzz targets from their seeds: $(( $(date +%s) - started )) s, ${#failed[@]} failed${failed:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
