#!/usr/bin/env bash
# The setup window for real, in the local cloud, as a new user meets it: the
# app started by the workstation's desktop user "dev" on a machine with
# nothing installed opens its setup window under Xvfb; the hostname is typed
# and Return pressed with xdotool; the app runs the deployment stage as dev,
# the root stage through the administrator prompt (a stand-in for pkexec that
# runs it as root, as pkexec does once the password is given) and the finish
# stage; the log shows the three stages' events, the "Setup complete" alert
# appears, and dismissing it starts a new instance of the app. The deployment
# then answers HTTPS on the hostname from outside. Screenshots of the filled form
# and of the finished log are saved as PNG artifacts. Every command's exit
# status is checked. Needs root, Xvfb, xdotool and wireguard-go; exits 77
# (skipped) otherwise.
#
#   setup_real_run_test.sh APP FERROWICK SCREENSHOT-TOOL CLIPBOARD-TOOL ARTIFACT-DIR
set -uo pipefail

usage="usage: setup_real_run_test.sh APP FERROWICK SCREENSHOT-TOOL CLIPBOARD-TOOL ARTIFACT-DIR"
APP=$(realpath "${1:?$usage}") || exit 1
FERROWICK=$(realpath "${2:?$usage}") || exit 1
SHOT=$(realpath "${3:?$usage}") || exit 1
CLIP=$(realpath "${4:?$usage}") || exit 1
ARTIFACTS=${5:?$usage}
for tool in Xvfb xdotool wireguard-go; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
# shellcheck source=tests/cloud/common.sh
. "$(dirname "$0")/../../tests/cloud/common.sh"

HOST=app.example.test
display="" xvfb_pid="" app_pid=""
show_logs() {
  echo "--- app.log"; tail -n 30 "$work/app.log" 2>/dev/null
  echo "--- last copy of the log"; cat "$work/log.txt" 2>/dev/null
  echo "--- world.log"; tail -n 20 "$world/world.log" 2>/dev/null
}
on_exit() {
  local pid
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  # The instance the app started of itself on success.
  for pid in $(relaunched); do kill "$pid" 2>/dev/null; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
}
# The desktop user has to reach the stand-ins and the world under $work.
must "the work directory is readable" chmod 0755 "$work"
must "the artifact directory exists" mkdir -p "$ARTIFACTS"
rm -f "$ARTIFACTS"/setup-*.png "$ARTIFACTS"/setup-log.txt

# A display first: its socket directory is shared with the workstation when the world is built.
# shellcheck source=tests/support/xvfb.sh
. "$(dirname "$0")/../../tests/support/xvfb.sh"
must "Xvfb serves a display of its own" start_xvfb "$work/xvfb.log" -screen 0 1400x800x24 -nolisten tcp -ac
export DISPLAY=$display

export FAKE_CLOUD_TIME_FACTOR=10
export FAKE_CLOUD_SHARE="$(dirname "$FERROWICK"):$(dirname "$APP"):$work:/tmp/.X11-unix"
start_world
put_program_on_workstation
dev_uid=$(awk -F: '$1 == "dev" { print $3 }' "$world/ws/passwd")
must "the desktop user has an id" test -n "$dev_uid"

# The administrator prompt: a stand-in for pkexec laid over the
# workstation's /usr/bin only. It records the command line it is given and
# runs it as root through sudo, with the caller in PKEXEC_UID as pkexec sets it.
must "the stand-in's directory exists" mkdir -p "$work/admin"
cat >"$work/admin/pkexec" <<'SH' || { echo "writing the pkexec stand-in failed"; exit 1; }
#!/bin/sh
printf '%s\n' "$*" >> /tmp/pkexec.log || exit 127
exec /usr/bin/sudo -n /usr/bin/env PKEXEC_UID="$(id -u)" "$@"
SH
must "the pkexec stand-in is executable" chmod 0755 "$work/admin" "$work/admin/pkexec"
ws mount -t overlay overlay -o "lowerdir=$work/admin:/usr/bin" /usr/bin
must "the stand-in is laid over the workstation's /usr/bin" test $? -eq 0
must "the workstation finds pkexec" ws test -x /usr/bin/pkexec
check "the machine itself has no such stand-in" fails grep -qF "PKEXEC_UID" /usr/bin/pkexec 2>/dev/null

# ---- The app, started by the desktop user on a machine with nothing installed -------------------------
"$CLOUD" exec "$world" user env DISPLAY="$display" QT_QPA_PLATFORM=xcb "$APP" >"$work/app.log" 2>&1 &
app_pid=$!
setup_window() { window=$(xdotool search --onlyvisible --name '^Ferrowick Setup$' 2>/dev/null | head -n 1) && [[ -n $window ]]; }
must "the setup window opens at the first launch" until_ok 30 setup_window
must "the window is placed at the top left" xdotool windowmove --sync "$window" 0 0
geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
shot_window() { geometry "$window" && "$SHOT" "$ARTIFACTS/$1" "$X" "$Y" "$WIDTH" "$HEIGHT"; }
# The lookups (profiles, regions, the derived stack name) run as the window
# opens; on a busy machine they take longer than the window takes to show.
sleep 3
lookups_done() { ! pgrep -u "$dev_uid" -f 'ferrowick (profiles|regions|default-stack)' >/dev/null; }
must "the window's lookups finish" until_ok 60 lookups_done

# A new user types the hostname (the field has the focus) and presses Return.
must "the window takes the keyboard" xdotool windowfocus --sync "$window"
must "the hostname is typed" xdotool type --delay 30 "$HOST"
sleep 1
check "screenshot: the form as it opens" shot_window setup-form-top.png
# Scrolled with the wheel to the filled fields.
check "the form scrolls down" xdotool mousemove --sync 320 300 click --repeat 12 --delay 50 5
sleep 0.5
check "screenshot: the filled form" shot_window setup-form.png
must "the window has the keyboard again" xdotool windowfocus --sync "$window"
must "Return is pressed" xdotool key Return

# The log, copied as a user would: a click into it, select all, copy.
log_y() { geometry "$window" && echo $((Y + HEIGHT - 150)); }
copy_log() {
  local y
  y=$(log_y) || return 1
  # Not --sync: it waits for the pointer to move, forever when it is there already.
  xdotool mousemove 200 "$y" sleep 0.2 click 1 || return 1
  xdotool key ctrl+a ctrl+c || return 1
  "$CLIP" >"$work/log.new" || return 1
  [[ -s $work/log.new ]] && mv "$work/log.new" "$work/log.txt"
}
logged() { grep -qF -- "$1" "$work/log.txt" 2>/dev/null; }
alert_window() { alert=$(xdotool search --onlyvisible --name '^Ferrowick$' 2>/dev/null | head -n 1) && [[ -n $alert ]]; }
# Copies the log until the verification is under way (or the run ends).
verifying() { alert_window && return 0; copy_log; logged "Tunnel configuration and sudoers rule written" && logged "Tunnel is up"; }
check "the log follows the run into the verification" until_ok 600 verifying
must "the Setup complete alert appears" until_ok 600 alert_window
cp "$work/log.txt" "$ARTIFACTS/setup-log.txt" 2>/dev/null
check "the log shows the deployment stage's events" logged "▸ "
check "the deployment stage registered this machine" logged "  ✓ Registered"
check "the root stage was authorised" logged "▸ Authorising the privileged step"
check "the root stage wrote its files" logged "  ✓ Tunnel configuration and sudoers rule written"
check "the finish stage raised the tunnel" logged "  ✓ Tunnel is up"
check "no result event or raw JSON in the log" fails logged '"kind"'

# The finished log beside the alert.
must "the alert is moved beside the window" xdotool windowmove --sync "$alert" 700 0
sleep 1
check "screenshot: the finished log and the alert" "$SHOT" "$ARTIFACTS/setup-finished.png"
check "the alert is the app's own" bash -c "xdotool getwindowpid '$alert' | grep -qx '$app_pid'"

# What the app ran.
check "the root stage went through the administrator prompt, as the user" \
  grep -qE "^/bin/sh -c '/usr/local/bin/ferrowick' install --stage root --settings '/tmp/ferrowick-$dev_uid/ferrow-setup.json'\$" \
  "$world/ws/tmp/pkexec.log"
check "the carried settings sit in a directory only the user can enter" \
  test "$(stat -c '%a %u' "$world/ws/tmp/ferrowick-$dev_uid")" = "700 $dev_uid"
check "the profile is installed for the user" test -s "$world/ws/users/dev/.local/share/ferrowick/profiles/default/config.json"
check "the tunnel configuration is written as root" ws test -s /etc/wireguard/wg0.conf
answered() { [ "$(outside curl -sS --max-time 10 "https://$HOST/" 2>/dev/null)" = "hello from the workstation" ]; }
check "HTTPS from outside reaches the workstation's service" until_ok 60 answered

# Dismissing the alert starts a new instance and ends this one.
# The desktop user's uid is this world's own, so other suites' apps are not counted.
relaunched() { pgrep -u "${dev_uid:-65534}" -x Ferrowick | grep -vx "${app_pid:-0}"; }
must "the alert takes the keyboard" xdotool windowfocus --sync "$alert"
must "the alert is dismissed" xdotool key Return
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
check "the app ends" until_ok 20 ended
wait "$app_pid" 2>/dev/null
check "it ended with status 0" test $? -eq 0
app_pid=""
check "a new instance of the app runs as the user" until_ok 20 relaunched
# A window could open a moment after the process appears: watch for a while.
# never_within SECONDS COMMAND...: polls COMMAND for the whole time and
# succeeds only when it never succeeded.
never_within() {
  local end=$(( $(date +%s) + $1 )); shift
  while [[ $(date +%s) -lt $end ]]; do "$@" && return 1; sleep 0.5; done
  ! "$@"
}
check "the new instance opens no setup window (the profile is installed)" never_within 10 setup_window
check "the new instance is still running after that" relaunched

echo "artifacts in $ARTIFACTS"
tally
