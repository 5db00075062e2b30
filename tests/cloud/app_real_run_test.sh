#!/usr/bin/env bash
# The menu bar app for real in the local cloud, after a real install: the
# program and the app put on the workstation as the README says, `ferrowick
# install` run by the workstation's ordinary user, then the app started as that
# user under Xvfb with a tray host (trayer). Its menu is opened with a click on
# the tray icon and "Disconnect", then "Connect", chosen with the keyboard
# through xdotool. With the user's blanket sudo right put aside, only the
# installed sudoers rule lets the app's sudo run the helper: the tunnel goes
# down and HTTPS from outside stops being answered, then the tunnel comes back
# and an outside client's HTTPS request through the load balancer reaches the
# workstation's service again. Every command's exit status is checked.
# Needs root, Xvfb, trayer and xdotool; exits 77 (skipped) otherwise.
#
#   app_real_run_test.sh PATH/TO/ferrowick PATH/TO/Ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: app_real_run_test.sh PATH/TO/ferrowick PATH/TO/Ferrowick}") || exit 1
APP=$(realpath "${2:?usage: app_real_run_test.sh PATH/TO/ferrowick PATH/TO/Ferrowick}") || exit 1
for tool in Xvfb trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
. "$(dirname "$0")/common.sh"

show_logs() {
  echo "--- world.log"; tail -n 30 "$world/world.log" 2>/dev/null
  for f in "$work"/*.out "$work"/*.log; do [[ -f $f ]] && { echo "--- $f"; tail -n 25 "$f"; }; done
}

xvfb_pid="" trayer_pid="" app_pid=""
on_exit() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $trayer_pid ]] && kill "$trayer_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
}

# The app runs in the workstation, which has a /tmp of its own: the X server's
# socket directory and the app's build stay in view.
if [[ ! -d /tmp/.X11-unix ]]; then
  mkdir -m 1777 /tmp/.X11-unix || { echo "cannot make /tmp/.X11-unix"; exit 1; }
fi
export FAKE_CLOUD_SHARE=$FAKE_CLOUD_SHARE:$(dirname "$APP"):/tmp/.X11-unix

export FAKE_CLOUD_TIME_FACTOR=2
start_world
fetch() { outside curl -sS --max-time 10 https://app.example.test/; }
answered() { [ "$(fetch 2>/dev/null)" = "hello from the workstation" ]; }
unanswered() { ! fetch >/dev/null 2>&1; }
store=$world/ws/users/dev/.local/share/ferrowick/profiles/default

put_program_on_workstation
ws install -m 0755 "$APP" /opt/ferrowick/Ferrowick
must "the app is in its place on the workstation" test $? -eq 0

# ---- The install, by the desktop's user ---------------------------------------------------------
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/install.out" 2>&1
must "the install exits 0" test $? -eq 0
must "the install reports Installed." has "$work/install.out" "Installed."
check "the installer kept the app in its place" has "$work/install.out" "Already installed at /opt/ferrowick"
must "HTTPS from outside is answered after the install" answered

# ---- A display with a tray, and the app as the user starts it ----------------------------------------
# shellcheck source=tests/support/xvfb.sh
. "$ROOT/tests/support/xvfb.sh"
must "Xvfb serves a display of its own" start_xvfb "$work/xvfb.log" -screen 0 480x640x24 -nolisten tcp
export DISPLAY=$display

trayer --edge top --align left --widthtype request --heighttype pixel --height 32 --SetDockType true \
  >"$work/trayer.log" 2>&1 &
trayer_pid=$!
tray_window=""
find_tray() { tray_window=$(xdotool search --onlyvisible --class trayer 2>/dev/null | tail -n 1) && [[ -n $tray_window ]]; }
must "trayer shows its panel" poll 150 find_tray
# The tray's area once it holds the icon (the width follows the icons).
tray_geometry() {
  local out
  out=$(xdotool getwindowgeometry --shell "$tray_window") || return 1
  eval "$out"
  [[ $WIDTH -ge 16 ]] || return 1
  tray_x=$X tray_y=$Y tray_w=$WIDTH tray_h=$HEIGHT
}

# Not through the `user` function: $! must be the app itself (the world's
# exec ends in exec).
"$CLOUD" exec "$world" user env DISPLAY="$display" QT_QPA_PLATFORM=xcb /opt/ferrowick/Ferrowick \
  >"$work/app.log" 2>&1 &
app_pid=$!
check "the app docks its icon in the tray" poll 100 tray_geometry
must "the app is running" kill -0 "$app_pid"
dev_uid=$(ws id -u dev)
must "the desktop user has a uid" test -n "$dev_uid"
check "the app runs as the desktop's user" test "$(ps -o uid= -p "$app_pid" | tr -d ' ')" = "$dev_uid"

. "$ROOT/menubar/tests/menu_driver.sh"
desired() { [[ $(cat "$store/desired-state" 2>/dev/null) == "$1" ]]; }
tunnel_up() { ws ip -4 -o address show dev wg0 2>/dev/null | grep -q 'inet 10.100.0.2/32'; }
tunnel_gone() { ! ws ip link show wg0 >/dev/null 2>&1; }

# From here on only the installed rule lets the user's sudo run anything.
ws mv /etc/sudoers.d/desktop-admin /root/desktop-admin
must "the user's blanket sudo right is put aside" test $? -eq 0
check "without it the user has no other sudo right" fails user sudo -n true 2>/dev/null

# ---- Disconnect ---------------------------------------------------------------------------------
must "the menu opens on a click" open_menu
# Enabled in order: Disconnect (the install left the tunnel up), …
must "Disconnect chosen" choose 1
check "the desired state reads down" poll 50 desired down
check "the tunnel goes down" poll 100 tunnel_gone
user ferrowick status > "$work/status-down.out" 2>&1
check "ferrowick status exits 0 after Disconnect" test $? -eq 0
check "and does not call the tunnel up" lacks "$work/status-down.out" "wg0 is up"
check "HTTPS from outside is no longer answered" until_ok 60 unanswered

# ---- Connect ------------------------------------------------------------------------------------
# The app's next poll (3 s) or the menu's own refresh sees the tunnel down.
sleep 4
must "the menu opens again" open_menu
# Enabled in order: Connect, …
must "Connect chosen" choose 1
check "the desired state reads up" poll 50 desired up
check "the tunnel address is on wg0" poll 150 tunnel_up
check "the gateway answers through the tunnel" until_ok 60 ws ping -q -c 1 -W 2 10.100.0.1 >/dev/null
user ferrowick status > "$work/status-up.out" 2>&1
check "ferrowick status exits 0" test $? -eq 0
check "and says the tunnel is up" has "$work/status-up.out" "wg0 is up (10.100.0.2)"
check "HTTPS from outside through the load balancer is answered again" until_ok 180 answered
check "the service logged it from the load balancer's VPC address, through the gateway" \
  bash -c "grep 'GET / HTTP' '$world/ws/service.log' | tail -n 1 | grep -q '^172\.31\.255\.200 '"
check "the app is still running" kill -0 "$app_pid"
# A failed switch would have left an alert open.
check "no alert is open" menu_gone

ws mv /root/desktop-admin /etc/sudoers.d/desktop-admin
check "the blanket sudo right is back" test $? -eq 0

# ---- Uninstall… as the administrator prompt runs it ------------------------------------------------
# pkexec runs the app's command line as root, with root's home, and names the
# user who asked in PKEXEC_UID: the same here, without a password to type.
stack=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["stackName"])' "$store/settings.json")
must "the profile records its stack" test -n "$stack"
login_item=$world/ws/users/dev/.config/autostart/ferrowick.desktop
had_login_item=no; [[ -e $login_item ]] && had_login_item=yes
"$CLOUD" exec "$world" ws env PKEXEC_UID="$dev_uid" /bin/sh -c \
  "'/usr/local/libexec/ferrowick/quenby.ferrowick.helper' uninstall --non-interactive --vpn-profile 'default'" \
  > "$work/uninstall.out" 2>&1
must "the uninstall as root exits 0" test $? -eq 0
check "it drops the tunnel" poll 100 tunnel_gone
check "it withdraws this machine with the user's AWS profile" has "$work/uninstall.out" "Removed from the gateway's peer list"
peers=$(client parameter "/$stack/wireguard/peers")
check "the peer list reads" test $? -eq 0
check "and no longer holds this machine" test -n "$peers" -a "${peers/10.100.0.2/}" = "$peers"
check "it removes the user's profile" has "$work/uninstall.out" "Profile default removed"
check "the user's profile store is gone" test ! -e "$world/ws/users/dev/.local/share/ferrowick"
check "the sudoers rule is gone" fails ws test -e /etc/sudoers.d/ferrowick
check "the app is gone from its place" fails ws test -e /opt/ferrowick
# Gone, or a zombie this script has not reaped.
app_gone() { local st; st=$(ps -o stat= -p "$app_pid" 2>/dev/null); [[ -z $st || $st == Z* ]]; }
check "the running app was ended" poll 50 app_gone
if [[ $had_login_item == yes ]]; then check "the login item is gone" test ! -e "$login_item"; fi

tally
