#!/usr/bin/env bash
# bench/overlay-idle.sh BUILD_DIR [SECONDS]: what the whole program costs while
# the player plays and nothing happens: the game runs (a fake client), its
# combat log is quiet, the player is signed in and the overlay is shown. The
# program runs under its own virtual display and session bus, in a fresh home
# folder; its outgoing HTTPS goes to a closed port on this machine.
#
# After 30 s to settle it measures, over SECONDS (default 60):
#   - processor time of the program and of each of its web processes, as a
#     share of one core;
#   - proportional set size (PSS) of each at the end, and its private memory
#     (PSS shares a library's pages among every process on the machine that
#     maps it: run it on an otherwise quiet machine);
# and prints them beside the goals (under 1 % of a core together; 200 MB or
# less together), and as ratios to the same figures of a WebKit window that
# shows a blank page, measured in the same run by brindlex-overlay-idle-bench
# once the program and what it started have ended (built with
# -DBRINDLEX_BENCH=ON; left out when it is missing, or with BASELINE=0). KEEP=1 keeps the program's home folder (its log) and names it;
# PROFILE=DIR records perf profiles of the program and its web process;
# THREADS=1 adds the time by thread name.
set -euo pipefail

build="$(cd "${1:?usage: bench/overlay-idle.sh BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-60}"
program="$build/brindlex"
baseline="$build/brindlex-overlay-idle-bench"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }

work="$(mktemp -d /tmp/brindlex-idle.XXXXXX)"
pids=()
cleanup() {
  # Everything started here goes, the runners' displays and buses included:
  # the program first (it ends on SIGTERM), then what is left of each tree.
  local all=()
  for pid in "${pids[@]}"; do all+=($(tree "$pid")); done
  [ -n "${program_pid:-}" ] && kill "$program_pid" 2>/dev/null && sleep 1
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/program-home.sh"

# The game: a copy of sleep named as the client, with a quiet combat log.
game="$work/Games/World of Warcraft/_retail_"
mkdir -p "$game/Logs"
cp /bin/sleep "$game/Wow"
printf '%s  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1\n' \
  "$(date -u +'%-m/%-d/%Y %H:%M:%S.000-0')" > "$game/Logs/WoWCombatLog-$(date -u +%m%d%y_%H%M%S).txt"
"$game/Wow" 100000 &
pids+=($!)

pss_kib() { awk '/^Pss:/ { print $2 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
# Private memory (not shared with any other process): unlike PSS it does not
# fall when other processes on the machine map the same libraries.
private_kib() { awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n + 0 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }

measure_program() {
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$program" > "$work/program.out" 2>&1 &
  pids+=($!)
  program_runner=$!
  local runner=$!
  # The program is the runner's descendant named brindlex.
  local main=""
  for _ in $(seq 1 100); do
    for pid in $(tree "$runner"); do
      if [ "$(name_of "$pid")" = "brindlex" ]; then main="$pid"; break; fi
    done
    [ -n "$main" ] && break
    sleep 0.2
  done
  [ -n "$main" ] || { echo "the program did not start:" >&2; cat "$work/program.out" >&2; exit 1; }
  program_pid="$main"
  sleep 30
  if [ -n "${PROFILE:-}" ]; then
    # PROFILE=DIR: perf profiles of the program and of its web process over
    # the measured time, kept in DIR (perf report -i DIR/program.data).
    mkdir -p "$PROFILE"
    perf record -q -F ${PROFILE_HZ:-499} -g -p "$main" -o "$PROFILE/program.data" -- sleep "$seconds" >/dev/null 2>&1 &
    for pid in $(tree "$main"); do
      if [ "$(name_of "$pid")" = "WebKitWebProces" ]; then
        perf record -q -F ${PROFILE_HZ:-499} -g -p "$pid" -o "$PROFILE/web.data" -- sleep "$seconds" >/dev/null 2>&1 &
      fi
    done
  fi
  local hz before after
  hz="$(getconf CLK_TCK)"
  declare -A before_ticks before_threads
  for pid in $(tree "$main"); do before_ticks[$pid]="$(ticks "$pid")"; done
  # THREADS=1: the program's and web processes' time by thread name as well.
  if [ "${THREADS:-0}" = 1 ]; then
    for task in /proc/"$main"/task/* $(for pid in $(tree "$main"); do echo /proc/"$pid"/task/*; done); do
      before_threads[$task]="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$task/stat" 2>/dev/null || echo 0)"
    done
  fi
  local start end
  start="$(date +%s.%N)"
  sleep "$seconds"
  end="$(date +%s.%N)"
  local total_cpu=0 total_pss=0 total_private=0
  printf '%-22s %8s %10s %12s\n' "process" "cpu %" "PSS MB" "private MB"
  for pid in $(tree "$main"); do
    before="${before_ticks[$pid]:-0}"
    after="$(ticks "$pid")"
    local cpu pss private
    cpu="$(awk -v a="$after" -v b="$before" -v hz="$hz" -v s="$start" -v e="$end" \
      'BEGIN { printf "%.2f", (a - b) / hz / (e - s) * 100 }')"
    pss="$(awk -v k="$(pss_kib "$pid")" 'BEGIN { printf "%.1f", k / 1024 }')"
    private="$(awk -v k="$(private_kib "$pid")" 'BEGIN { printf "%.1f", k / 1024 }')"
    # Helpers of the launch (bwrap, xdg-dbus-proxy) count with the web processes.
    printf '%-22s %8s %10s %12s\n' "$(name_of "$pid")" "$cpu" "$pss" "$private"
    total_cpu="$(awk -v t="$total_cpu" -v c="$cpu" 'BEGIN { print t + c }')"
    total_pss="$(awk -v t="$total_pss" -v p="$pss" 'BEGIN { print t + p }')"
    total_private="$(awk -v t="$total_private" -v p="$private" 'BEGIN { print t + p }')"
  done
  printf '%-22s %8.2f %10.1f %12.1f   (goals: under 1.00 %% of a core, 200 MB of PSS or less)\n' "together" \
    "$total_cpu" "$total_pss" "$total_private"
  # SMAPS=DIR: each process's memory map with its sizes, kept in DIR.
  if [ -n "${SMAPS:-}" ]; then
    mkdir -p "$SMAPS"
    for pid in $(tree "$main"); do cp /proc/"$pid"/smaps "$SMAPS/$(name_of "$pid").$pid.smaps" 2>/dev/null || true; done
  fi
  # Other programs that map the same libraries lower the PSS figure.
  echo "processes mapping libwebkit2gtk on the machine: $(grep -l libwebkit2gtk /proc/[0-9]*/maps 2>/dev/null | wc -l) (ours: $(tree "$main" | wc -w))"
  if [ "${THREADS:-0}" = 1 ]; then
    echo "-- by thread (cpu % over the measured time)"
    for task in "${!before_threads[@]}"; do
      local now name
      now="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$task/stat" 2>/dev/null || echo 0)"
      name="$(tr -d '\n' < "$task/comm" 2>/dev/null || echo gone)"
      echo "$name $(( now - ${before_threads[$task]} ))"
    done | awk -v hz="$hz" -v s="$start" -v e="$end" '{ t[$1] += $2 }
      END { for (n in t) if (t[n] > 0) printf "  %-20s %6.2f\n", n, t[n] / hz / (e - s) * 100 }' | sort -k2 -rn
  fi
  echo "$total_cpu $total_pss" > "$work/program.figures"
}

# Ends the program (SIGTERM, as at a log-out) and then everything its runner
# started (its web processes, display and bus), and waits until all are gone:
# the baseline must not share the program's WebKit pages, or its PSS (and so
# the program's ratio to it) would be measured against a smaller figure.
end_program() {
  local all=($(tree "$program_runner"))
  kill "$program_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.2; done
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    local alive=0
    for pid in "${all[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  wait "$program_runner" 2>/dev/null || true
  program_pid=""
}

echo "== the program, signed in, the game running, the log quiet, the overlay shown (${seconds} s)"
measure_program

if [ -x "$baseline" ] && [ "${BASELINE:-1}" != 0 ]; then
  end_program
  echo "processes mapping libwebkit2gtk on the machine before the baseline: $(grep -l libwebkit2gtk /proc/[0-9]*/maps 2>/dev/null | wc -l)"
  echo "== baseline: a WebKit window with a blank page (brindlex-overlay-idle-bench ${seconds}), the program ended"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$baseline" "$seconds" | tee "$work/baseline.out"
  read -r cpu pss < "$work/program.figures"
  awk -v cpu="$cpu" -v pss="$pss" '/^blank / {
      for (i = 1; i <= NF; i++) { if ($i == "total") bcpu = $(i + 1); if ($i == "PSS") bpss = $(i + 1) }
      gsub(/%/, "", bcpu)
      printf "program / blank page: cpu %.2f, PSS %.2f\n", (bcpu > 0 ? cpu / bcpu : 0), (bpss > 0 ? pss / bpss : 0)
    }' "$work/baseline.out"
fi
