#!/usr/bin/env bash
# Times brindlex-parse-bench (or the program PROGRAM names, for instance
# brindlex-intake-bench) against a plain baseline of the same files in the
# same run (`wc -l`, or the command BASELINE names, for instance `md5sum`),
# best of N runs each, with the files in the page cache. Prints per file:
# MB/s of both and the ratio (program / baseline).
#
# usage: [PROGRAM=brindlex-intake-bench] [BASELINE=md5sum] bench/compare-wc.sh BUILD_DIR FILE...
#        (RUNS=5 by default)
set -euo pipefail
build="$1"; shift
runs="${RUNS:-5}"
program="${PROGRAM:-brindlex-parse-bench}"
baseline="${BASELINE:-wc -l}"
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
  # shellcheck disable=SC2086  # the baseline is a command and its options
  base_ns=$(best_seconds $baseline "$file")
  parse_ns=$(best_seconds "$parse" "$file")
  awk -v g="$program" -v base="$baseline" -v f="$file" -v b="$bytes" -v w="$base_ns" -v p="$parse_ns" 'BEGIN {
    printf "file: %s\nbytes: %d\n%s MB/s: %.0f\n%s MB/s: %.0f\nratio %s/%s: %.3f\n",
      f, b, base, b / 1e6 / (w / 1e9), g, b / 1e6 / (p / 1e9), g, base, w / p }'
done
