#!/usr/bin/env bash
# The app for real, in the network lab: Xvfb with a tray host (trayer), the
# app started in the workstation with two installed profiles, its menu opened
# by a click on the tray icon and "Connect" chosen with the keyboard through
# xdotool. The app runs sudo, sudo runs the installed helper's `tunnel up`, the engine
# comes up and the gateway answers through the tunnel; "Disconnect" drops it
# again. Screenshots of the icon (light and dark panel, down and up) and of the
# open menu are saved as PNG artifacts. Every command's exit status is checked.
# Needs root, Xvfb, trayer and xdotool; exits 77 (skipped) otherwise.
#
#   real_run_test.sh APP FERROWICK SCREENSHOT-TOOL ARTIFACT-DIR
set -uo pipefail

APP=$(realpath "${1:?usage: real_run_test.sh APP FERROWICK SCREENSHOT-TOOL ARTIFACT-DIR}") || exit 1
FERROWICK=$(realpath "${2:?}") || exit 1
SHOT=$(realpath "${3:?}") || exit 1
ARTIFACTS=${4:?}
for tool in Xvfb trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
# shellcheck source=tests/lab/common.sh
. "$(dirname "$0")/../../tests/lab/common.sh" fwa

mkdir -p "$ARTIFACTS" || stop "making $ARTIFACTS"
rm -f "$ARTIFACTS"/*.png
display=""
xvfb_pid="" trayer_pid="" app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $trayer_pid ]] && kill "$trayer_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  "$LAB" down
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/support/xvfb.sh
. "$(dirname "$0")/../../tests/support/xvfb.sh"
must start_xvfb "$work/xvfb.log" -screen 0 480x640x24 -nolisten tcp
export DISPLAY=$display XDG_RUNTIME_DIR=$work

# tint: the panel's colour (light or dark); the tray window's geometry in $tray_*.
start_tray() {
  trayer --edge top --align left --widthtype request --heighttype pixel --height 32 \
    --tint "$1" --transparent true --alpha 0 --SetDockType true >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  local id=""
  for _ in $(seq 300); do  # up to 30 s on a busy machine
    id=$(xdotool search --onlyvisible --class trayer 2>/dev/null | tail -n 1) && [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || return 1
  tray_window=$id
}
stop_tray() {
  kill "$trayer_pid" || return 1
  wait "$trayer_pid" 2>/dev/null
  trayer_pid=""
}
# The tray's area once it holds the icon (the width follows the icons).
tray_geometry() {
  local out
  for _ in $(seq 50); do
    out=$(xdotool getwindowgeometry --shell "$tray_window") || return 1
    eval "$out"
    [[ $WIDTH -ge 16 ]] && { tray_x=$X tray_y=$Y tray_w=$WIDTH tray_h=$HEIGHT; return 0; }
    sleep 0.1
  done
  return 1
}
shot_tray() { tray_geometry && "$SHOT" "$ARTIFACTS/$1" "$tray_x" "$tray_y" "$tray_w" "$tray_h"; }
shot_screen() { "$SHOT" "$ARTIFACTS/$1"; }

# The lab's tunnel ready to raise, and two installed profiles: "default" on
# that tunnel, "lab" on one that is never raised.
must "$LAB" pair >/dev/null
# The helper in its installed place, with the engine beside it, on a tmpfs of
# the workstation's own mount namespace (made there when the machine has no
# /usr/local/libexec): the app's sudo runs that one. The path config.json
# names below leads nowhere.
engine=$(command -v "$WIREGUARD_GO") || stop "finding the engine"
must ws "$ROOT/tools/harness/fresh-dir" /usr/local/libexec
must ws sh -euc 'install -D -m 0755 "$1" /usr/local/libexec/ferrowick/quenby.ferrowick.helper
                 install -m 0755 "$2" /usr/local/libexec/ferrowick/wireguard-go' sh "$FERROWICK" "$engine"
home=$work/home
store=$home/.local/share/ferrowick/profiles
must mkdir -p "$store/default" "$store/lab"
cat >"$store/default/config.json" <<JSON || stop "writing the default profile"
{"profileName": "default", "interfaceName": "wg0", "clientAddress": "10.100.0.2", "gatewayAddress": "10.100.0.1",
 "helperPath": "$work/not-the-helper", "healthCheckUrl": "https://app.example.com/hc", "supervised": false,
 "desiredStatePath": "$store/default/desired-state", "tcpPorts": ["5432"], "idleTimeoutMinutes": 0}
JSON
cat >"$store/lab/config.json" <<JSON || stop "writing the lab profile"
{"profileName": "lab", "interfaceName": "wg7", "clientAddress": "10.100.0.20", "gatewayAddress": "10.100.0.21",
 "helperPath": "$FERROWICK", "desiredStatePath": "$store/lab/desired-state", "idleTimeoutMinutes": 30}
JSON

must start_tray 0xf0f0f0
# The app in the workstation, as its user would start it.
nsenter --net="/run/netns/$NETLAB_NAME-ws" --mount="/run/$NETLAB_NAME/ws.mnt" -- \
  env HOME="$home" XDG_RUNTIME_DIR="$work" QT_QPA_PLATFORM=xcb "$APP" >"$work/app.log" 2>&1 &
app_pid=$!
check "the app docks its icon in the tray" tray_geometry
check "the app is running" kill -0 "$app_pid"
sleep 1
check "screenshot: the icon, disconnected, light panel" shot_tray icon-disconnected-light.png

. "$(dirname "$0")/menu_driver.sh"
desired() { [[ $(cat "$store/default/desired-state" 2>/dev/null) == "$1" ]]; }
engines_up() { [[ $(engines_in_ws) == 1 ]]; }
address_up() { ws ip -4 -o address show dev wg0 2>/dev/null | grep -q 'inet 10.100.0.2/32'; }

check "the menu opens on a click" open_menu
sleep 0.5
check "screenshot: the open menu" shot_screen menu-open.png
# Enabled in order: Connect, Reconnect at login, Open health check, …
check "Connect chosen" choose 1
check "the desired state reads up" poll 50 desired up
check "the engine runs in the workstation" poll 100 engines_up
check "the tunnel address is on wg0" poll 100 address_up
check "the gateway answers through the tunnel" ws ping -q -c 1 -W 4 10.100.0.1 >/dev/null
check "the lab profile was left alone" test ! -e "$store/lab/desired-state"
status=$(ws "$FERROWICK" tunnel status wg0 2>&1); rc=$?
check "tunnel status exits 0" test "$rc" -eq 0
check "tunnel status names the device" grep -q '^wg0 is up on wg0$' <<<"$status"
# The next poll (3 s) fills the shield.
sleep 4
check "screenshot: the icon, connected, light panel" shot_tray icon-connected-light.png
check "the connected icon differs from the disconnected one" \
  bash -c "test -s '$ARTIFACTS/icon-connected-light.png' && test -s '$ARTIFACTS/icon-disconnected-light.png' &&
           ! cmp -s '$ARTIFACTS/icon-connected-light.png' '$ARTIFACTS/icon-disconnected-light.png'"

# The same icon on a dark panel.
must stop_tray
must start_tray 0x202020
sleep 1
check "the app docks again in the new tray" tray_geometry
sleep 1
check "screenshot: the icon, connected, dark panel" shot_tray icon-connected-dark.png

check "the menu opens again" open_menu
sleep 0.5
check "screenshot: the open menu, connected" shot_screen menu-connected.png
# Enabled in order: Disconnect, …
check "Disconnect chosen" choose 1
check "the desired state reads down" poll 50 desired down
check "no engine is left in the workstation" engines_gone
sleep 4
check "screenshot: the icon, disconnected, dark panel" shot_tray icon-disconnected-dark.png
check "the app is still running" kill -0 "$app_pid"
if [[ $failed -gt 0 ]]; then echo "--- app.log"; tail -n 20 "$work/app.log"; fi
echo "screenshots in $ARTIFACTS"
finish
