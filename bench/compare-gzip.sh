#!/usr/bin/env bash
# Times live pull sending whole (brindlex-live-bench --send: the feed's
# reads, the line envelope and pull cutter, gzip of every pull and its
# registration, address check and PUT to brindlex-upload-sink on
# 127.0.0.1) against `gzip -6` of the same file, best of RUNS (default 3)
# each, and prints both rates, both processor times, their ratio and the
# peak resident memory of each.
#
#   bench/compare-gzip.sh BUILD_DIR FILE
set -euo pipefail
source "$(dirname "$0")/sink-start.sh" "$@"
curl -sS "$base/stats" > /dev/null

best_gzip=""; gzip_cpu=""; gzip_rss=""
for _ in $(seq "$runs"); do
  out=$( { /usr/bin/time -f '%e %U %S %M' gzip -6 -c "$file" > /dev/null; } 2>&1 )
  read -r secs user sys rss <<<"$(tail -1 <<<"$out")"
  if [ -z "$best_gzip" ] || awk "BEGIN{exit !($secs < $best_gzip)}"; then
    best_gzip=$secs; gzip_cpu=$(awk "BEGIN{print $user + $sys}"); gzip_rss=$rss
  fi
done

# Every run must have delivered each raid pull to the sink.
best_ours=""; ours_cpu=""; ours_rss=""; pulls=""
for _ in $(seq "$runs"); do
  out=$(BRINDLEX_LOG=off "$build/bench/brindlex-live-bench" --send "$file" "$base")
  stats=$(curl -sS "$base/stats")
  sent=$(awk '/^raid pull bytes:/{print $4}' <<<"$out")
  raids=$(awk '/^raid pulls:/{print $3}' <<<"$out")
  if ! grep -q "\"putBytes\":$sent,\"puts\":$raids}" <<<"$stats"; then
    echo "the sink did not receive every raid pull ($raids pulls, $sent bytes): $stats" >&2
    exit 1
  fi
  secs=$(awk '/^seconds:/{print $2}' <<<"$out")
  if [ -z "$best_ours" ] || awk "BEGIN{exit !($secs < $best_ours)}"; then
    best_ours=$secs
    ours_cpu=$(awk '/^processor seconds:/{print $3}' <<<"$out")
    ours_rss=$(awk '/^peak rss:/{print $3}' <<<"$out")
    pulls=$raids
  fi
done

awk -v b="$bytes" -v g="$best_gzip" -v gc="$gzip_cpu" -v gr="$gzip_rss" -v o="$best_ours" -v oc="$ours_cpu" \
    -v orss="$ours_rss" -v p="$pulls" 'BEGIN {
  printf "file bytes: %.0f, raid pulls sent: %d\n", b, p
  printf "gzip -6:                    %6.2f s wall (%5.1f MB/s)  %6.2f s processor  peak RSS %.1f MiB\n", g, b/1e6/g, gc, gr/1024
  printf "brindlex-live-bench --send: %6.2f s wall (%5.1f MB/s)  %6.2f s processor  peak RSS %.1f MiB\n", o, b/1e6/o, oc, orss
  printf "ratio (gzip time / ours): %.2f wall, %.2f processor\n", g/o, gc/oc
}'
