#!/usr/bin/env bash
# End to end in the network lab: the workstation raises its tunnel to a
# wireguard-go gateway with `ferrowick tunnel up`, reports it, raises it again
# (unchanged, and with a new peer), drops it, recovers from an engine that
# died or was killed outright, raises it from three callers at once, and
# refuses a tunnel that would take over one of its own networks. Every
# command's exit status is checked. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: tunnel_test.sh PATH/TO/ferrowick}") || exit 1
. "$(dirname "$0")/common.sh" fwt

signal_engines() {  # signal_engines SIGNAL: fails unless there was an engine and every kill worked
  local found=0 pid
  for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]]; then
      kill "-$1" "$pid" || return 1
      found=1
    fi
  done
  [[ $found == 1 ]]
}

# One `tunnel up`, `tunnel down` or `tunnel status`: its output in $out, its status in $rc.
tunnel() {
  out=$(ws "$FERROWICK" tunnel "$@" wg0 2>&1); rc=$?
  [[ $rc == 0 ]] || printf 'ferrowick tunnel %s wg0 exited %s:\n%s\n' "$*" "$rc" "$out" >&3
}
raised() {  # raised WHAT: checks the last `tunnel up`
  check "$1 exits 0" test "$rc" = 0
  check "$1 reports the device" test "$out" = "wg0 is up on wg0"
}
dropped() {  # dropped WHAT: checks the last `tunnel down`
  check "$1 exits 0" test "$rc" = 0
  check "$1 reports it" test "$out" = "wg0 is down"
}
# The first ping after a raise must get through: no handshake lost and retried.
# A lost handshake initiation is sent again only after 5 s, so a reply within
# 4 s shows the first one held; a busy machine needs more than 2 s for it.
pings() { ws ping -q -c 1 -W 4 10.100.0.1 >/dev/null; }
peers_in_ws() { ws wg show wg0 peers; }

must "$LAB" pair >/dev/null
gw_pub=$(gw wg show wg0 public-key) || stop "reading the gateway's public key"

tunnel up
raised "tunnel up"
check "the workstation pings the gateway through the tunnel" pings
check "the address and MTU are set" bash -c "'$LAB' exec ws ip -o address show dev wg0 | grep -q 'inet 10.100.0.2/32' && '$LAB' exec ws ip link show wg0 | grep -q 'mtu 1380'"
check "the route goes into the tunnel" bash -c "'$LAB' exec ws ip route get 10.100.0.77 | grep -q 'dev wg0'"

tunnel status; status=$out
check "tunnel status exits 0" test "$rc" = 0
dump=$(ws wg show wg0 dump | sed -n 2p) || stop "wg show wg0 dump"
IFS=$'\t' read -r d_pub _ d_endpoint _ d_handshake d_rx d_tx _ <<<"$dump"
check "tunnel status names the device" grep -q '^wg0 is up on wg0$' <<<"$status"
check "tunnel status shows the peer as wg shows it" grep -q "^  peer $d_pub via $d_endpoint, last handshake [0-9hms]* ago, rx [0-9]* tx [0-9]*\$" <<<"$status"
check "tunnel status has no stale-handshake line" bash -c "! grep -q 'no peer has handshaken' <<<'$status'"
check "the handshake is recent" test "$d_handshake" -gt 0
json=$(ws "$FERROWICK" status --json); rc=$?
check "status --json exits 0" test "$rc" = 0
check "status --json: up and connected" grep -q '"connected":"true"' <<<"$json"
check "status --json: the device and interface" grep -q '"device":"wg0"' <<<"$json"

# Raised again as it stands: the address and routes it has are accepted, and
# the engine, which holds that configuration already, is left alone: the
# session it has goes on (a peer set again would start over, with no
# handshake; a second later, so that its time would differ).
sleep 1
tunnel up
raised "tunnel up again"
check "tunnel up again keeps the session" \
  test "$(ws wg show wg0 latest-handshakes | cut -f2)" = "$d_handshake"
tunnel up
raised "tunnel up a third time"
check "tunnel up again keeps one engine" test "$(engines_in_ws)" = 1
check "tunnel up again still carries traffic" pings

# Raised again after a redeploy gave the gateway a new key: the running engine takes the new peer.
must ws cp /etc/wireguard/wg0.conf /etc/wireguard/wg0.conf.deployed
new_pub=$(wg genkey | wg pubkey) || stop "making a new key"
must ws sed -i "s|^PublicKey = .*|PublicKey = $new_pub|" /etc/wireguard/wg0.conf
tunnel up
raised "tunnel up with a new peer"
check "the running engine has the new peer alone" test "$(peers_in_ws)" = "$new_pub"
check "and still one engine" test "$(engines_in_ws)" = 1
must ws mv /etc/wireguard/wg0.conf.deployed /etc/wireguard/wg0.conf
tunnel up
raised "tunnel up with the gateway's peer back"
check "the running engine has the gateway's peer again" test "$(peers_in_ws)" = "$gw_pub"
check "and carries traffic" pings

start=$(date +%s%N)
tunnel down
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
dropped "tunnel down"
check "the device is gone within 5 s ($elapsed_ms ms)" bash -c "! '$LAB' exec ws ip link show wg0 >/dev/null 2>&1 && [ $elapsed_ms -lt 5000 ]"
check "no name file is left" bash -c "! '$LAB' exec ws test -e /run/wireguard/wg0.name"
check "no engine is left" engines_gone
tunnel status
check "tunnel status exits 0 when down" test "$rc" = 0
check "tunnel status says down" test "$out" = "wg0 is down"
tunnel down
dropped "tunnel down when already down"

# An engine that went away leaves its name file behind.
tunnel up
raised "tunnel up before the engine stops"
check "the engine is told to stop" signal_engines TERM
must engines_gone
check "a stale name file is left by the dead engine" ws test -e /run/wireguard/wg0.name
tunnel status
check "tunnel status exits 0 with a stale name file" test "$rc" = 0
check "the stale name file reads as down" test "$out" = "wg0 is down"
tunnel up
raised "the next tunnel up"
check "and carries traffic again" pings

# An engine killed outright leaves its socket too, and nobody listens on it.
check "the engine is killed outright" signal_engines KILL
must engines_gone
check "its socket file is left behind" ws test -S /run/wireguard/wg0.sock
tunnel up
raised "tunnel up after kill -9"
check "the traffic is back" pings
check "one engine runs" test "$(engines_in_ws)" = 1
tunnel down
dropped "tunnel down after the recovery"

# Three callers raise the tunnel at once (the app's helper, the supervisor, a
# user): all succeed, one engine runs, and the first ping gets through.
for round in 1 2 3; do
  pids=()
  for i in 1 2 3; do
    ws "$FERROWICK" tunnel up wg0 >"$work/up$i" 2>&1 &
    pids+=($!)
  done
  for i in 1 2 3; do
    wait "${pids[$((i - 1))]}"; rc=$?
    check "round $round: concurrent tunnel up $i exits 0" test "$rc" = 0
    check "round $round: concurrent tunnel up $i reports the device" test "$(cat "$work/up$i")" = "wg0 is up on wg0"
    [[ $rc == 0 ]] || cat "$work/up$i" >&3
  done
  check "round $round: one engine runs" test "$(engines_in_ws)" = 1
  check "round $round: the first ping gets through" pings
  tunnel down
  dropped "round $round: tunnel down"
done

# A workstation on a LAN that the tunnel would take over.
must ip link add "$NETLAB_NAME-lan" type veth peer name "$NETLAB_NAME-lanp"
must ip link set "$NETLAB_NAME-lan" netns "$NETLAB_NAME-ws"
must ws ip address add 10.100.5.1/16 dev "$NETLAB_NAME-lan"
must ws ip link set "$NETLAB_NAME-lan" up
out=$(ws "$FERROWICK" tunnel up wg0 2>&1); rc=$?
check "a colliding tunnel is refused" test "$rc" = 1
check "with the collision explained" grep -q "^  · $NETLAB_NAME-lan is already on 10.100.0.0/16, which 10.100.0.2/32 would take over\$" <<<"$out"
check "and the way out" grep -q "would route a network this machine is already on:" <<<"$out"
check "and nothing started" bash -c "[ $(engines_in_ws) = 0 ] && ! '$LAB' exec ws test -e /run/wireguard/wg0.name"

finish
