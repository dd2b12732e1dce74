# Sourced by the compare scripts with their arguments (BUILD_DIR FILE):
# starts brindlex-upload-sink on 127.0.0.1 for the rest of the script and
# puts FILE into the page cache. Sets build, file, runs (RUNS, default 3),
# base (the sink's origin) and bytes (FILE's size).
build="$1"
file="$2"
runs="${RUNS:-3}"

coproc SINK { exec "$build/bench/brindlex-upload-sink"; }
trap 'exec {SINK[1]}>&-; wait "$SINK_PID" 2>/dev/null || true' EXIT
read -r base <&"${SINK[0]}"
bytes=$(stat -c %s "$file")
cat "$file" > /dev/null  # into the page cache for both
