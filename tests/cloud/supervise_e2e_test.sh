#!/usr/bin/env bash
# The supervisor in the local cloud, after a real `ferrowick install
# --supervise` by the workstation's desktop user: the installed unit runs the
# helper's `supervise` over the user's store and raises a tunnel dropped by
# hand. Then one pass at a time (the unit's own command line with --once):
# desired "up" with the tunnel down is raised in that pass, with the
# "bringing wg0 up" line, and HTTPS from outside through the load balancer is
# answered; desired "down" is dropped; an engine killed with SIGKILL carries
# traffic again after one pass; a profile that is not supervised is never
# touched; stopping the unit leaves the tunnels it raised up. Last, with the
# unit running again: the idle stop takes the gateway away, and once the
# handshake is older than the threshold the supervisor runs the wake command
# as the desktop user (never as root), a new gateway boots and the tunnel is
# re-pinned, with the "3m0s" line, and HTTPS is answered again. No timing is asserted; waits are bounded generously.
# Needs root; exits 77 (skipped) otherwise.
#
#   supervise_e2e_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: supervise_e2e_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

show_logs() {
  echo "--- world.log"; tail -n 30 "$world/world.log" 2>/dev/null
  echo "--- supervisor log"; tail -n 30 "$log" 2>/dev/null
  for f in "$work"/*.out; do [[ -f $f ]] && { echo "--- $f"; tail -n 25 "$f"; }; done
}

stop_sampler() { [[ -n ${sampler:-} ]] && { touch "$work/sampler.stop"; wait "$sampler"; sampler=; }; }
on_exit() { stop_sampler; }

# Twice as fast, as the install suite runs its idle stop.
export FAKE_CLOUD_TIME_FACTOR=2
start_world
answered() { [ "$(outside curl -sS --max-time 5 https://app.example.test/ 2>/dev/null)" = "hello from the workstation" ]; }
home=$world/ws/users/dev
profiles=/home/dev/.local/share/ferrowick/profiles
store=$home/.local/share/ferrowick/profiles
log=$world/ws/var/log/ferrowick-supervisor.log
HELPER=/usr/local/libexec/ferrowick/quenby.ferrowick.helper
UNIT=quenby.ferrowick.supervisor.service
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$store/default/settings.json" "$1"; }
desire() { user sh -c 'printf "%s\n" "$1" > "$2"' sh "$1" "$profiles/default/desired-state"; }
tunnel_up() { ws ip link show wg0 >/dev/null 2>&1; }
# One pass of the installed command line: its output in $out, its status in $rc.
pass() { out=$(ws "$HELPER" supervise --profiles "$profiles" --wake-user dev --once 2>&1); rc=$?; }
stamped() {  # stamped MESSAGE: the pass logged exactly this line after a time stamp
  grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) $1\$" <<<"$out"
}
kill_engines() {
  local found=0 pid
  for pid in $(ip netns pids "$(cat "$world/prefix")-ws"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]]; then kill -KILL "$pid" || return 1; found=1; fi
  done
  [[ $found == 1 ]]
}
engines() {
  local n=0 pid
  for pid in $(ip netns pids "$(cat "$world/prefix")-ws"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && n=$((n + 1))
  done
  echo "$n"
}
log_count() { grep -c -- "$1" "$log" 2>/dev/null || true; }

put_program_on_workstation

# ---- The install, supervised, with an idle timeout --------------------------------------
# The alarm evaluation waits until the idle stop is what is tested.
touch "$world/alarms-paused"
user ferrowick install --non-interactive --profile default --domain app.example.test \
  --supervise --idle-timeout 2 > "$work/install.out" 2>&1
must "the supervised install exits 0" test $? -eq 0
check "it reports Installed." has "$work/install.out" "Installed."
must "HTTPS from outside is answered" until_ok 60 answered
ws cat "/etc/systemd/system/$UNIT" > "$work/unit.out"
must "the supervisor's unit is installed" test $? -eq 0
check "the unit runs the installed helper over the user's store, waking as the user" \
  grep -qxF "ExecStart=\"$HELPER\" \"supervise\" \"--profiles\" \"$profiles\" \"--wake-user\" \"dev\"" "$work/unit.out"
check "the unit is active" ws systemctl is-active --quiet "$UNIT"
check "the supervisor says it started for the user's store" until_ok 30 has "$log" "supervisor started for every profile under $profiles"

# A second profile, not supervised, whose desired state is "up" and whose
# tunnel has a configuration: nothing may ever raise it.
user sh -euc 'mkdir -p "$1/spare"
  printf "{\"profileName\":\"spare\",\"interfaceName\":\"wg7\",\"supervise\":false}\n" > "$1/spare/settings.json"
  printf "{}\n" > "$1/spare/config.json"; echo up > "$1/spare/desired-state"' sh "$profiles"
must "the unsupervised profile is in the store" test $? -eq 0
ws cp /etc/wireguard/wg0.conf /etc/wireguard/wg7.conf
must "it has a tunnel configuration" test $? -eq 0

# ---- The running unit raises a tunnel dropped by hand ---------------------------------------
before=$(log_count "bringing wg0 up")
user sudo -n "$HELPER" tunnel down wg0 > "$work/down.out" 2>&1
must "the user drops the tunnel through the helper" test $? -eq 0
check "the supervisor brings it up again" until_ok 60 bash -c "[[ \$(grep -c 'bringing wg0 up' '$log') -gt $before ]]"
check "and HTTPS is answered again" until_ok 60 answered

# ---- One pass at a time ------------------------------------------------------------------------
ws systemctl stop "$UNIT"
must "the unit stops" test $? -eq 0
check "the unit is inactive" fails ws systemctl is-active --quiet "$UNIT"
# The tunnel the unit raised lives on its own, as one raised by hand does.
check "stopping the supervisor leaves the tunnel it raised up" tunnel_up
check "and HTTPS answered" answered

ws ferrowick supervise --once > "$work/once.out" 2>&1
check "supervise with only --once exits 0" test $? -eq 0
check "it reconciled root's own default store" has "$work/once.out" "supervisor started for every profile under /root/.local/share/ferrowick/profiles"

desire down
pass
check "a pass with the desired state down exits 0" test "$rc" = 0
check "it brings wg0 down, after a time stamp" stamped "bringing wg0 down"
check "the device is gone after that one pass" fails tunnel_up
check "HTTPS is not answered" fails answered

desire up
pass
check "a pass with the desired state up exits 0" test "$rc" = 0
check "it brings wg0 up, after a time stamp" stamped "bringing wg0 up"
check "the device is there after that one pass" tunnel_up
check "HTTPS from outside through the load balancer is answered" until_ok 60 answered
echo "$out" > "$work/pass-up.out"

pass
check "a pass over a healthy tunnel exits 0" test "$rc" = 0
check "and only says it started" test "$(grep -c . <<<"$out")" = 1

must "the engine is killed with SIGKILL" kill_engines
check "no engine is left" until_ok 10 test "$(engines)" = 0
check "HTTPS is not answered without the engine" fails answered
pass
check "the pass after the kill exits 0" test "$rc" = 0
check "it brings wg0 up again" stamped "bringing wg0 up"
check "one engine runs" test "$(engines)" = 1
check "HTTPS is answered again" until_ok 60 answered
echo "$out" > "$work/pass-kill.out"

check "no pass ever named the unsupervised profile's tunnel" bash -c "! grep -q wg7 '$log' '$work'/pass-*.out"
check "its tunnel was never raised" fails ws ip link show wg7 2>/dev/null

# ---- The idle stop, and the supervisor waking the gateway as the user --------------------------
stack=$(setting stackName) group=$(setting gatewayGroupName)
must "the profile records its gateway group" test -n "$group"
# Created with an idle timeout, the stack named the group's capacity for the
# create alone: an update naming it would wake an idle gateway.
check "the install took the start capacity out of the stack" test \
  "$(aws "repr(next(p['ParameterValue'] for p in cfn.describe_stacks(StackName='$stack')['Stacks'][0]['Parameters'] if p['ParameterKey'] == 'GatewayStartCapacity'))")" = "''"
first=$(client instances "$group")
must "one gateway instance" test -n "$first" -a "$(wc -w <<<"$first")" -eq 1
# Only what the supervisor logs from here on counts.
repins=$(log_count "re-pinning") wakes=$(log_count "waking the gateway for default")
ws systemctl start "$UNIT"
must "the unit starts again" test $? -eq 0
python3 "$ROOT/tests/cloud/argv_sampler.py" "$work/argv" "$work/sampler.stop" --uid 2>"$work/sampler.err" &
sampler=$!
rm -f "$world/alarms-paused"
check "the idle alarm stops the gateway" until_ok 400 grep -q "$first: terminated" "$world/world.log"
# One stop is what is tested: a woken gateway is not put to sleep again.
touch "$world/alarms-paused"
check "HTTPS fails while the gateway is off" fails answered
check "the supervisor re-pins the stale tunnel" \
  until_ok 400 bash -c "[[ \$(grep -c 'no handshake on wg0 for 3m0s; re-pinning' '$log') -gt $repins ]]"
check "it woke the gateway for the profile" test "$(log_count "waking the gateway for default")" -gt "$wakes"
check "just before re-pinning" bash -c "grep -B1 'no handshake on wg0' '$log' | tail -n 2 | head -n 1 | grep -q ' waking the gateway for default\$'"
check "a new gateway serves the group" until_ok 240 bash -c "new=\$(python3 '$ROOT/tests/cloud/stack_client.py' instances '$group'); [[ -n \$new && \$new != '$first' ]]"
check "HTTPS is answered again through the new gateway" until_ok 300 answered
stop_sampler
uid=$(ws id -u dev)
check "the wake command ran as the desktop user" grep -qxF "$uid $HELPER wake --vpn-profile default --quiet" "$work/argv"
# (The sampler sees the whole machine: only this command line counts.)
check "and never as root" fails grep -qxF "0 $HELPER wake --vpn-profile default --quiet" "$work/argv"
check "sudo ran it for the user" grep -qF "0 /usr/bin/sudo -u dev $HELPER wake --vpn-profile default --quiet" "$work/argv"
check "no wake failed" lacks "$log" "could not wake the gateway"
check "no pass named the unsupervised profile's tunnel" lacks "$log" "wg7"
grep -E 'waking|re-pinning|bringing|could not' "$log" | sed 's/^/measure: supervisor: /'

# ---- Teardown ------------------------------------------------------------------------------------------
prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
