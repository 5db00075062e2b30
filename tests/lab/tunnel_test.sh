#!/usr/bin/env bash
# End to end in the network lab: the workstation raises its tunnel to a
# wireguard-go gateway with `ferrowick tunnel up`, reports it, raises it again,
# drops it, recovers from an engine that died, and refuses a tunnel that would
# take over one of its own networks. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=${1:?usage: tunnel_test.sh PATH/TO/ferrowick}
. "$(dirname "$0")/common.sh" fwt

engines_in_ws() {  # how many wireguard-go processes run in the workstation
  local n=0 pid
  for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && n=$((n + 1))
  done
  echo "$n"
}

"$LAB" pair

out=$(ws "$FERROWICK" tunnel up wg0 2>&1)
check "tunnel up reports the device" test "$out" = "wg0 is up on wg0"
check "the workstation pings the gateway through the tunnel" ws ping -q -c 2 -W 2 10.100.0.1 >/dev/null
check "the address and MTU are set" bash -c "'$LAB' exec ws ip -o address show dev wg0 | grep -q 'inet 10.100.0.2/32' && '$LAB' exec ws ip link show wg0 | grep -q 'mtu 1380'"
check "the route goes into the tunnel" bash -c "'$LAB' exec ws ip route get 10.100.0.77 | grep -q 'dev wg0'"

status=$(ws "$FERROWICK" tunnel status 2>&1)
dump=$(ws wg show wg0 dump | sed -n 2p)
IFS=$'\t' read -r d_pub _ d_endpoint _ d_handshake d_rx d_tx _ <<<"$dump"
check "tunnel status names the device" grep -q '^wg0 is up on wg0$' <<<"$status"
check "tunnel status shows the peer as wg shows it" grep -q "^  peer $d_pub via $d_endpoint, last handshake [0-9hms]* ago, rx [0-9]* tx [0-9]*\$" <<<"$status"
check "tunnel status has no stale-handshake line" bash -c "! grep -q 'no peer has handshaken' <<<'$status'"
check "the handshake is recent" test "$d_handshake" -gt 0
json=$(ws "$FERROWICK" status --json)
check "status --json: up and connected" grep -q '"connected":"true"' <<<"$json"
check "status --json: the device and interface" grep -q '"device":"wg0"' <<<"$json"

ws "$FERROWICK" tunnel up wg0 >/dev/null 2>&1
check "tunnel up again keeps one engine" test "$(engines_in_ws)" = 1
check "tunnel up again still carries traffic" ws ping -q -c 1 -W 2 10.100.0.1

start=$(date +%s%N)
out=$(ws "$FERROWICK" tunnel down wg0 2>&1)
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "tunnel down reports it" test "$out" = "wg0 is down"
check "the device is gone within 5 s ($elapsed_ms ms)" bash -c "! '$LAB' exec ws ip link show wg0 >/dev/null 2>&1 && [ $elapsed_ms -lt 5000 ]"
check "no name file is left" bash -c "! '$LAB' exec ws test -e /run/wireguard/wg0.name"
check "no engine is left" test "$(engines_in_ws)" = 0
check "tunnel status says down" test "$(ws "$FERROWICK" tunnel status)" = "wg0 is down"

# An engine that went away leaves its name file behind.
ws "$FERROWICK" tunnel up wg0 >/dev/null 2>&1
for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && kill -TERM "$pid"
done
for _ in $(seq 50); do [[ $(engines_in_ws) == 0 ]] && break; sleep 0.1; done
check "a stale name file is left by the dead engine" ws test -e /run/wireguard/wg0.name
check "the stale name file reads as down" test "$(ws "$FERROWICK" tunnel status)" = "wg0 is down"
out=$(ws "$FERROWICK" tunnel up wg0 2>&1)
check "the next tunnel up recovers" test "$out" = "wg0 is up on wg0"
check "and carries traffic again" ws ping -q -c 2 -W 2 10.100.0.1
ws "$FERROWICK" tunnel down wg0 >/dev/null 2>&1

# A workstation on a LAN that the tunnel would take over.
ip link add "$NETLAB_NAME-lan" type veth peer name "$NETLAB_NAME-lanp"
ip link set "$NETLAB_NAME-lan" netns "$NETLAB_NAME-ws"
ws ip address add 10.100.5.1/16 dev "$NETLAB_NAME-lan"
ws ip link set "$NETLAB_NAME-lan" up
out=$(ws "$FERROWICK" tunnel up wg0 2>&1); rc=$?
check "a colliding tunnel is refused" test "$rc" = 1
check "with the collision explained" grep -q "^  · $NETLAB_NAME-lan is already on 10.100.0.0/16, which 10.100.0.2/32 would take over\$" <<<"$out"
check "and the way out" grep -q "would route a network this machine is already on:" <<<"$out"
check "and nothing started" bash -c "[ $(engines_in_ws) = 0 ] && ! '$LAB' exec ws test -e /run/wireguard/wg0.name"

finish
