#!/usr/bin/env bash
# The supervisor in the network lab, one pass at a time (`supervise --once`)
# against a real wireguard-go gateway: a supervised profile whose desired
# state is "up" is raised, with a time-stamped line, and carries traffic; a
# pass over a healthy tunnel does nothing; "down" drops it; an engine killed
# outright (its files left behind) is raised again in the next pass; a
# profile that is not supervised is never touched; with the loop running, a
# workstation that moves to another address has the gateway learn it. Every
# command's exit status is checked. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: supervise_test.sh PATH/TO/ferrowick}") || exit 1
. "$(dirname "$0")/common.sh" fws

store=$work/profiles
profile() {  # profile NAME INTERFACE SUPERVISED DESIRED
  mkdir -p "$store/$1" || return 1
  printf '{"profileName":"%s","interfaceName":"%s","supervise":%s}\n' "$1" "$2" "$3" > "$store/$1/settings.json" &&
    echo '{}' > "$store/$1/config.json" && echo "$4" > "$store/$1/desired-state"
}
desire() { echo "$2" > "$store/$1/desired-state"; }
# One pass: its output in $out, its status in $rc.
pass() {
  out=$(ws "$FERROWICK" supervise --once --profiles "$store" --wake-user nobody 2>&1); rc=$?
  [[ $rc == 0 ]] || printf 'supervise --once exited %s:\n%s\n' "$rc" "$out" >&3
}
stamped() {  # stamped MESSAGE: the pass logged exactly this line after a time stamp
  grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) $1\$" <<<"$out"
}
lines() { grep -c . <<<"$out"; }
pings() { ws ping -q -c 1 -W 4 10.100.0.1 >/dev/null; }  # a busy machine may take over 2 s to shake hands
tunnel_up() { ws ip link show wg0 >/dev/null 2>&1; }
kill_engines() {
  local found=0 pid
  for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]]; then kill -KILL "$pid" || return 1; found=1; fi
  done
  [[ $found == 1 ]]
}

must "$LAB" pair >/dev/null
must profile main wg0 true up
# Desired up, never supervised: its tunnel (which has no configuration) is never raised.
must profile other wg7 false up

pass
check "a pass exits 0" test "$rc" = 0
check "it says it started for the store" stamped "supervisor started for every profile under $store"
check "it brings wg0 up, after a time stamp" stamped "bringing wg0 up"
check "the raised tunnel carries traffic" pings
check "the unsupervised profile is not touched" bash -c "! grep -q wg7 <<<\"\$1\"" _ "$out"

pass
check "a pass over a healthy tunnel exits 0" test "$rc" = 0
check "and only says it started" test "$(lines)" = 1
check "the tunnel still carries traffic" pings

must kill_engines
check "the engine is gone" engines_gone
pass
check "the pass after a killed engine exits 0" test "$rc" = 0
check "it brings wg0 up again" stamped "bringing wg0 up"
check "traffic flows again" pings
check "one engine runs" test "$(engines_in_ws)" = 1

desire main down
pass
check "a pass with the desired state down exits 0" test "$rc" = 0
check "it brings wg0 down" stamped "bringing wg0 down"
check "the device is gone" bash -c "! '$LAB' exec ws ip link show wg0 >/dev/null 2>&1"
pass
check "a pass with nothing to do exits 0" test "$rc" = 0
check "and does nothing" test "$(lines)" = 1

# The loop, while the workstation moves to another address as a laptop
# changing networks does: the supervisor sees the change between passes and
# the tunnel tells the gateway, which then sends to the new address.
desire main up
ws "$FERROWICK" supervise --profiles "$store" --wake-user nobody > "$work/loop.log" 2>&1 &
loop=$!
until_up() { for _ in $(seq 60); do pings 2>/dev/null && return 0; sleep 1; done; return 1; }
check "the running supervisor raises the tunnel" until_up
peer_endpoint() { gw wg show wg0 endpoints | awk '{print $2}'; }
at() { [[ $(peer_endpoint) == "$1":* ]]; }
check "the gateway knows the workstation at its first address" at 198.51.100.2
dev=$NETLAB_NAME-ws0
ws sysctl -qw "net.ipv4.conf.$dev.promote_secondaries=1" && ws ip address add 198.51.100.3/24 dev "$dev" &&
  ws ip address del 198.51.100.2/24 dev "$dev"
check "the workstation moves to 198.51.100.3" test $? -eq 0
for _ in $(seq 60); do at 198.51.100.3 && break; sleep 1; done
check "the gateway learns the new address" at 198.51.100.3
check "the supervisor said the addresses changed" grep -q "this machine's addresses changed; wg0 tells its gateway" "$work/loop.log"
check "and could reach the engine" bash -c "! grep -q 'could not' '$work/loop.log'"
check "traffic flows from the new address" pings
kill "$loop"; wait "$loop"

finish
