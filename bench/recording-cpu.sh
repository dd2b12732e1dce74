#!/usr/bin/env bash
# bench/recording-cpu.sh BUILD_DIR [SECONDS] [CORES] [WINDOW_CORE]: what the
# whole program costs while it records a boss pull at 1080p30 balanced,
# against the capture helper alone recording the same window.
#
# BUILD_DIR is a build with -DBRINDLEX_BENCH=ON (the program, the helper,
# brindlex-capture-bench and its window). Both runs have a virtual display of
# 1920x1080 whose one window is the game's stand-in: the capture bench's
# window of the whole screen painting a moving pattern every 15 ms, named as
# the game's client, pinned to WINDOW_CORE (default 6). The recorders are
# pinned to CORES (default 4,5).
#
#   1. The program, signed in (the sign-in record of an earlier
#      installation, as bench/overlay-idle.sh does), recording on at
#      "balanced", in a fresh home folder, its outgoing requests to a closed
#      local port. Once it follows the game's log, the log enters a raid and
#      a boss pull starts; once the program has claimed the pull (its log
#      says "Recording ... as ..."), after 3 s more: processor time over
#      SECONDS (default 30) of the program, its web processes and the helper
#      it started, each as a share of one core.
#   2. brindlex-capture-bench --helper-only: the helper alone, armed and a
#      pull begun as the program does, on the same window, same cores.
#
# It prints the program's figures, the helper's alone, the ratio of the whole
# program to the helper alone, and what the program's own processes (all but
# its helper) cost beside it (goal: under 2 % of one core).
set -euo pipefail

build="$(cd "${1:?usage: bench/recording-cpu.sh BUILD_DIR [SECONDS] [CORES] [WINDOW_CORE]}" && pwd)"
seconds="${2:-30}"
cores="${3:-4,5}"
window_core="${4:-6}"
program="$build/brindlex"
bench="$build/bench/brindlex-capture-bench"
window="$build/bench/brindlex-capture-bench-window"
for f in "$program" "$build/brindlex-capture" "$bench" "$window"; do
  [ -x "$f" ] || { echo "missing $f (build with -DBRINDLEX_BENCH=ON)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/brindlex-recording-cpu.XXXXXX)"
runner=""
cleanup() {
  if [ -n "$runner" ]; then
    local all=($(tree "$runner"))
    [ -n "${program_pid:-}" ] && kill "$program_pid" 2>/dev/null && sleep 2
    for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/program-home.sh"
data="$XDG_DATA_HOME/com.brindlex.desktop"

# The game: the bench window, installed as the client, with its combat log
# (the game folder chosen in the settings).
game="$work/Games/World of Warcraft/_retail_"
cat > "$data/brindlex-settings.json" <<EOF
{"recordPulls": true, "recordQuality": "balanced", "liveAnalysisEnabled": false, "autoUploadEnabled": false,
 "wowDirectory": "$work/Games/World of Warcraft"}
EOF
mkdir -p "$game/Logs"
cp "$window" "$game/Wow.exe"
log="$game/Logs/WoWCombatLog-$(date +%m%d%y_%H%M%S).txt"
stamp() { date +'%-m/%-d %H:%M:%S.%3N'; }
printf '%s  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1\n' "$(stamp)" > "$log"

wait_for_text() {  # FILE TEXT SECONDS
  for _ in $(seq 1 $(( $3 * 5 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "not seen in $3 s: $2" >&2
  return 1
}

echo "cpu: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "recorders on cores $cores, the window on core $window_core, ${seconds} s each"

# 1. The program and the game's window on one display.
cat > "$work/session.sh" <<EOF
#!/bin/sh
# The window ends at the end of its input: a pipe kept open.
sleep 100000 | taskset -c "$window_core" "$game/Wow.exe" --size 1920x1080 --busy --period 15 --name Wow.exe > "$work/window.out" &
taskset -c "$cores" "$program"
EOF
chmod +x "$work/session.sh"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$work/session.sh" > "$work/program.out" 2>&1 &
runner=$!
program_pid=""
for _ in $(seq 1 150); do
  for pid in $(tree "$runner"); do
    if [ "$(name_of "$pid")" = "brindlex" ]; then program_pid="$pid"; break; fi
  done
  [ -n "$program_pid" ] && break
  sleep 0.2
done
[ -n "$program_pid" ] || { echo "the program did not start:" >&2; cat "$work/program.out" >&2; exit 1; }
program_log="$XDG_DATA_HOME/Brindlex/logs/brindlex-desktop.log"
wait_for_text "$program_log" "$log" 120 || { KEEP=1; exit 1; }
printf '%s  ZONE_CHANGE,2657,"Nerub-ar Palace",15\n' "$(stamp)" >> "$log"
wait_for_text "$program_log" "capture armed:" 120 || { KEEP=1; exit 1; }
printf '%s  ENCOUNTER_START,2902,"Ulgrax the Devourer",15,20,2657\n' "$(stamp)" >> "$log"
wait_for_text "$program_log" "Recording Ulgrax the Devourer as" 60 || { KEEP=1; exit 1; }
sleep 3

hz="$(getconf CLK_TCK)"
declare -A before
pids=($(tree "$program_pid"))
for pid in "${pids[@]}"; do before[$pid]="$(ticks "$pid")"; done
start="$(date +%s.%N)"
sleep "$seconds"
end="$(date +%s.%N)"
printf '%-22s %10s\n' "process" "cpu share"
total=0
helper=0
for pid in "${pids[@]}"; do
  share="$(awk -v a="$(ticks "$pid")" -v b="${before[$pid]}" -v hz="$hz" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.4f", (a - b) / hz / (e - s) }')"
  printf '%-22s %10s\n' "$(name_of "$pid")" "$share"
  total="$(awk -v t="$total" -v c="$share" 'BEGIN { print t + c }')"
  [ "$(name_of "$pid")" = "brindlex-captur" ] && helper="$share"
done
printf '%-22s %10.4f\n' "together" "$total"
grep -F "capture armed:" "$program_log" | tail -1 | sed 's/^/program log: /'

# 2. The helper alone, after the program and its display have ended.
all=($(tree "$runner"))
kill "$program_pid" 2>/dev/null || true
for _ in $(seq 1 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "$runner" 2>/dev/null || true
runner=""
program_pid=""
alone="$(xvfb-run -a -s "-screen 0 1920x1080x24" "$bench" --helper-only --seconds "$seconds" --cores "$cores" \
  --window-core "$window_core" | awk '/^helper-only/ { print $3 }')"
[ -n "$alone" ] || { echo "the helper alone was not measured" >&2; exit 1; }
awk -v t="$total" -v h="$helper" -v a="$alone" 'BEGIN {
  printf "helper alone %.4f; the program recording %.4f, of which its helper %.4f: ratio to the helper alone %.3f\n", a, t, h, t / a
  printf "the program besides its helper (its own process and web processes): %.2f %% of one core (goal: under 2 %%)\n", (t - h) * 100 }'
