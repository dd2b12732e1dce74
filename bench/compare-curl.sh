#!/usr/bin/env bash
# Times one whole-file upload through the uploader (brindlex-upload-bench)
# against `curl -T` of the same file to the same server (brindlex-upload-sink
# on 127.0.0.1), best of RUNS (default 3) each, and prints both rates, their
# ratio and the peak resident memory of each client.
#
#   bench/compare-curl.sh BUILD_DIR FILE
set -euo pipefail
source "$(dirname "$0")/sink-start.sh" "$@"

# Every run must have delivered the whole file to the sink.
check_received() {
  local stats
  stats=$(curl -sS "$base/stats")
  if ! grep -q "\"putBytes\":$bytes," <<<"$stats"; then
    echo "the sink did not receive the whole file: $stats" >&2
    exit 1
  fi
}
curl -sS "$base/stats" > /dev/null

best_curl=""; curl_rss=""
for _ in $(seq "$runs"); do
  out=$( { /usr/bin/time -f '%e %M' curl -sS -o /dev/null -H 'Expect:' -H 'Content-Type: text/plain' \
             -T "$file" "$base/storage/curl?X-Amz-Signature=s"; } 2>&1 )
  check_received
  read -r secs rss <<<"$(tail -1 <<<"$out")"
  if [ -z "$best_curl" ] || awk "BEGIN{exit !($secs < $best_curl)}"; then best_curl=$secs; curl_rss=$rss; fi
done

best_ours=""; ours_rss=""; ours_before=""
for _ in $(seq "$runs"); do
  out=$(BRINDLEX_API_BASE_URL="$base" BRINDLEX_LOG=off "$build/bench/brindlex-upload-bench" "$file")
  check_received
  secs=$(awk '/^seconds:/{print $2}' <<<"$out")
  rss=$(awk '/^peak RSS KiB:/{print $4}' <<<"$out")
  before=$(awk '/^peak RSS before upload KiB:/{print $6}' <<<"$out")
  if [ -z "$best_ours" ] || awk "BEGIN{exit !($secs < $best_ours)}"; then
    best_ours=$secs; ours_rss=$rss; ours_before=$before
  fi
done

awk -v b="$bytes" -v c="$best_curl" -v o="$best_ours" -v cr="$curl_rss" -v orss="$ours_rss" \
    -v ob="$ours_before" 'BEGIN {
  printf "file bytes: %.0f\n", b
  printf "curl -T:               %.2f s  %7.1f MB/s  peak RSS %d KiB\n", c, b/1e6/c, cr
  printf "brindlex-upload-bench: %.2f s  %7.1f MB/s  peak RSS %d KiB (%d KiB before the upload)\n", o, b/1e6/o, orss, ob
  printf "ratio (ours / curl rate): %.2f\n", c/o
}'
