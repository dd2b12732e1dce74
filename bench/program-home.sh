# Sourced by bench/overlay-idle.sh and bench/recording-cpu.sh once `work` names
# their temporary folder: the program's fresh home there, signed in, nothing
# leaving the machine; and what they read of processes.

# A fresh home: the program reads and writes only here.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Nothing leaves the machine: the service and every HTTPS request go to a
# closed local port.
export BRINDLEX_API_BASE_URL="http://127.0.0.1:9"
# No accessibility bus: it would outlive the run.
export NO_AT_BRIDGE=1
export https_proxy="http://127.0.0.1:9" HTTPS_PROXY="http://127.0.0.1:9"

# Signed in: the sign-in record of an earlier installation, which the
# program reads while the Secret Service (absent here) holds none.
mkdir -p "$XDG_DATA_HOME/com.brindlex.desktop"
cat > "$XDG_DATA_HOME/com.brindlex.desktop/brindlex-config.json" <<EOF
{"access_token": "bench-access", "refresh_token": "bench-refresh", "user_id": "bench-user",
 "expires_at": $(( $(date +%s) + 86400 )), "environment": "unknown"}
EOF

# Every process below `1` (the program's web processes), the program first.
tree() {
  local queue=("$1") out=()
  while [ ${#queue[@]} -gt 0 ]; do
    local pid="${queue[0]}"
    queue=("${queue[@]:1}")
    out+=("$pid")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do queue+=("$child"); done
  done
  echo "${out[@]}"
}
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat 2>/dev/null || echo 0; }
name_of() { { tr -d '\n' < /proc/"$1"/comm; } 2>/dev/null || echo gone; }
