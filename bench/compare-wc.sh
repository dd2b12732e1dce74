#!/usr/bin/env bash
# Times brindlex-parse-bench (or the program PROGRAM names, for instance
# brindlex-intake-bench) against a plain line count (wc -l) of the same
# files in the same run, best of N runs each, with the files in the page
# cache. Prints per file: MB/s of both and the ratio (program / wc).
#
# usage: [PROGRAM=brindlex-intake-bench] bench/compare-wc.sh BUILD_DIR FILE...      (RUNS=5 by default)
set -euo pipefail
build="$1"; shift
runs="${RUNS:-5}"
program="${PROGRAM:-brindlex-parse-bench}"
parse="$build/bench/$program"
[ -x "$parse" ] || { echo "no $parse: build the target $program" >&2; exit 2; }

best_seconds() {  # best wall time of "$@" over $runs runs
  local best="" start end t
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

for file in "$@"; do
  bytes=$(stat -c %s "$file")
  cat "$file" > /dev/null  # into the page cache
  wc_ns=$(best_seconds wc -l "$file")
  parse_ns=$(best_seconds "$parse" "$file")
  awk -v g="$program" -v f="$file" -v b="$bytes" -v w="$wc_ns" -v p="$parse_ns" 'BEGIN {
    printf "file: %s\nbytes: %d\nwc -l MB/s: %.0f\n%s MB/s: %.0f\nratio %s/wc: %.3f\n",
      f, b, b / 1e6 / (w / 1e9), g, b / 1e6 / (p / 1e9), g, w / p }'
done
