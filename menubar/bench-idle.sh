#!/usr/bin/env bash
# The app at rest: resident memory and CPU over a minute of its 3-second
# polling with two installed profiles, under Xvfb with a tray host. Prints the
# figures; asserts nothing (goals: at most 40 MB resident, 0.1 % CPU).
#
#   bench-idle.sh [APP] [SECONDS]   APP defaults to build/Ferrowick.app/Ferrowick
set -euo pipefail

APP=$(realpath "${1:-$(dirname "$0")/build/Ferrowick.app/Ferrowick}")
SECONDS_IDLE=${2:-60}
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/support/xvfb.sh
. "$(dirname "$0")/../tests/support/xvfb.sh"
start_xvfb /dev/null -screen 0 480x640x24 -nolisten tcp || { [[ -n ${xvfb_pid:-} ]] && pids+=("$xvfb_pid"); exit 1; }
pids+=("$xvfb_pid")
export DISPLAY=$display XDG_RUNTIME_DIR=$work
trayer --edge top --align left --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 & pids+=($!)
sleep 1

store=$work/home/.local/share/ferrowick/profiles
for p in default lab; do
  mkdir -p "$store/$p"
  printf '{"profileName": "%s", "clientAddress": "10.250.%d.2", "tcpPorts": ["5432"], "idleTimeoutMinutes": 30}\n' \
    "$p" "${#p}" >"$store/$p/config.json"
done
HOME=$work/home "$APP" >"$work/app.log" 2>&1 & app=$!
pids+=("$app")
sleep 5

ticks=$(getconf CLK_TCK)
# utime stime cutime cstime of the app (fields 14-17 of /proc/PID/stat).
cpu() { awk '{ print $14 + $15, $16 + $17 }' "/proc/$app/stat"; }
read -r own0 children0 < <(cpu)
start=$(date +%s.%N)
sleep "$SECONDS_IDLE"
read -r own1 children1 < <(cpu)
end=$(date +%s.%N)
kill -0 "$app"
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$app/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$app/status")
awk -v o0="$own0" -v o1="$own1" -v c0="$children0" -v c1="$children1" -v t="$ticks" \
    -v s="$start" -v e="$end" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
  wall = e - s
  printf "idle for %.0f s with two profiles\n", wall
  printf "resident: %.1f MB (peak %.1f MB)\n", rss / 1024, hwm / 1024
  printf "CPU, the app: %.3f %%\n", 100 * (o1 - o0) / t / wall
  printf "CPU, with its child processes (the polls start none): %.3f %%\n", 100 * ((o1 - o0) + (c1 - c0)) / t / wall
}'
