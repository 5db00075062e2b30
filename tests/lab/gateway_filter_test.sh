#!/usr/bin/env bash
# What the gateway forwards, with the filter its own boot script installs: the
# gateway is the template's user data booted as in gateway_boot_test.sh, with
# one extra TCP slot (5432) beside the service port (3000). Around it:
#   - the VPC, a namespace joined to the gateway: the load balancer's node
#     (172.31.255.200) and another host of the VPC (172.31.0.10), with the
#     VPC's route for the tunnel subnet pointing at the gateway;
#   - two workstations: the lab's own (10.100.0.2, raised with ferrowick) and
#     a second one (10.100.0.3, wireguard-go and wg in a namespace of its own).
# Every workstation listens on the service port, the TCP slot's port and an
# unpublished one; the VPC host listens too. A workstation that tries to get
# further than replies widens its own allowed addresses, as a stolen key would.
# Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=${1:?usage: gateway_filter_test.sh PATH/TO/ferrowick}
. "$(dirname "$0")/common.sh" fwf
. "$(dirname "$0")/instance.sh"

VPC_NS=$NETLAB_NAME-vpc WS2_NS=$NETLAB_NAME-ws2
LB=172.31.255.200 VPC_HOST=172.31.0.10 WS=10.100.0.2 WS2=10.100.0.3
# The extra namespaces go with the lab, every process in them first.
cleanup() {
  drop_namespaces "$VPC_NS" "$WS2_NS"
  "$LAB" down
  rm -rf "$work"
}
trap cleanup EXIT
vpcns() { ip netns exec "$VPC_NS" "$@"; }
ws2() { ip netns exec "$WS2_NS" "$@"; }

# A listener on each given port of the namespace: it greets every connection
# with "hello from PORT" and closes it.
listen() {  # listen RUNNER PORT...
  local runner=$1; shift
  "$runner" python3 -c '
import socket, sys, threading
def serve(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(16)
    while True:
        c, _ = s.accept()
        c.sendall(b"hello from %d\n" % port); c.close()
for p in sys.argv[1:]:
    threading.Thread(target=serve, args=(int(p),), daemon=True).start()
threading.Event().wait()
' "$@" >/dev/null 2>&1 &
}
# connects RUNNER SOURCE ADDRESS PORT: a TCP connection from SOURCE (an
# address of that namespace) to ADDRESS:PORT gets that port's greeting
# within two seconds.
connects() {
  "$1" python3 -c '
import socket, sys
src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    s = socket.create_connection((dst, port), timeout=2, source_address=(src, 0))
    sys.exit(0 if s.makefile().readline() == "hello from %d\n" % port else 1)
except OSError:
    sys.exit(1)
' "$2" "$3" "$4"
}
blocked() { ! connects "$@"; }
unanswered() { ! "$1" ping -q -c 1 -W 2 "$2" >/dev/null 2>&1; }

# The gateway, booted by its own script with the service port and one TCP slot.
id=$(launch) || stop "launching an instance"
boot gw "$id" ServicePort=3000 TcpPort1=5432 TcpTargetPort1=5432 VpcCidr=172.31.0.0/16
booted gw $? "the gateway boots"
[[ -s $work/gw/upper/etc/wireguard/server.pub ]] || stop "the gateway has no key"
pub=$(cat "$work/gw/upper/etc/wireguard/server.pub")
check "the filter is in place before forwarding is switched on" bash -c "grep -n -e 'nft -f /etc/ferrow-gateway.nft\$' \
  -e 'ip_forward' '$work/gw/boot.log' | head -n 2 | cut -d: -f2- | tr '\n' ' ' |
  grep -qx '\[#\] nft -f /etc/ferrow-gateway.nft \[#\] sysctl -qw net.ipv4.ip_forward=1 '"
check "its ports are the service's and the used slot's" \
  bash -c "'$LAB' on '$work/gw' nft list chain inet ferrow_gateway forward | grep -q 'tcp dport { 3000, 5432 }'"

# The VPC: the load balancer's node and another host, the tunnel subnet routed
# to the gateway's VPC address.
must ip netns add "$VPC_NS"
must ip link add "${NETLAB_NAME}v" type veth peer name "${NETLAB_NAME}V"
must ip link set "${NETLAB_NAME}v" netns "$NETLAB_NAME-gw" name vpc0
must ip link set "${NETLAB_NAME}V" netns "$VPC_NS" name eth0
must gw ip address add 172.31.0.5/16 dev vpc0
must gw ip link set vpc0 up
must vpcns ip link set lo up
must vpcns ip address add "$LB/16" dev eth0
must vpcns ip address add "$VPC_HOST/16" dev eth0
must vpcns ip link set eth0 up
must vpcns ip route add 10.100.0.0/24 via 172.31.0.5

# The lab's workstation, as the installer leaves it.
ws_pub=$("$LAB" workstation "$pub") || stop "the workstation's configuration"
# The second workstation: its own underlay to the gateway and its own engine.
ws2_key=$(wg genkey) || stop "a key for the second workstation"
ws2_pub=$(wg pubkey <<<"$ws2_key") || stop "the second workstation's public key"
must ip netns add "$WS2_NS"
must ip link add "${NETLAB_NAME}w" type veth peer name "${NETLAB_NAME}W"
must ip link set "${NETLAB_NAME}w" netns "$NETLAB_NAME-gw" name ws2net
must ip link set "${NETLAB_NAME}W" netns "$WS2_NS" name eth0
must gw ip address add 192.0.2.1/24 dev ws2net
must gw ip link set ws2net up
must ws2 ip link set lo up
must ws2 ip address add 192.0.2.2/24 dev eth0
must ws2 ip link set eth0 up
( umask 077; printf '%s\n' "$ws2_key" > "$work/ws2.key" ) || stop "the second workstation's key file"
# wireguard-go keeps its control socket in /var/run/wireguard: a private one.
must ws2 unshare --mount --propagation private bash -ec '
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -m 0700 /run/wireguard
  LOG_LEVEL=error "$1" wg0 >/dev/null 2>&1
  wg set wg0 private-key "$2" peer "$3" endpoint 192.0.2.1:51820 allowed-ips 10.100.0.0/24,172.31.0.0/16 persistent-keepalive 25
  ip address add "$4/32" dev wg0
  ip link set wg0 up
  ip route add 10.100.0.0/24 dev wg0
  ip route add 172.31.0.0/16 dev wg0' ws2-engine "$WIREGUARD_GO" "$work/ws2.key" "$pub" "$WS2"

# Both workstations in the peer list, applied by the gateway's sync.
quietly() { "$@" >/dev/null 2>&1; }
must quietly gwaws ssm put-parameter --name /demo/wireguard/peers --type String --overwrite \
  --value "[{\"publicKey\":\"$ws_pub\",\"address\":\"$WS\"},{\"publicKey\":\"$ws2_pub\",\"address\":\"$WS2\"}]"
must quietly on gw /usr/local/sbin/ferrow-gateway-sync
must quietly ws "$FERROWICK" tunnel up wg0
# The first workstation reaches for the VPC too: a stolen key's holder would.
must ws wg set wg0 peer "$pub" allowed-ips 10.100.0.0/24,172.31.0.0/16
must ws ip route add 172.31.0.0/16 dev wg0
# (Waits long enough for a handshake sent again on a busy machine.)
must quietly ws ping -q -c 1 -W 10 10.100.0.1
must quietly ws2 ping -q -c 1 -W 10 10.100.0.1

listen ws 3000 5432 2222
listen ws2 3000 5432 2222
listen vpcns 8000
sleep 0.5

# What the load balancer may do, and what nobody may.
forwarding_cases() {
  local when=$1
  check "$when: the load balancer reaches the first workstation's service port" connects vpcns "$LB" "$WS" 3000
  check "$when: and its TCP slot's port" connects vpcns "$LB" "$WS" 5432
  check "$when: and the second workstation's service port" connects vpcns "$LB" "$WS2" 3000
  check "$when: but no port that is not published" blocked vpcns "$LB" "$WS" 2222
  check "$when: any address of the VPC may open them, as the load balancer's nodes move" connects vpcns "$VPC_HOST" "$WS2" 5432
  check "$when: a workstation does not reach another's service port" blocked ws "$WS" "$WS2" 3000
  check "$when: nor the other way round" blocked ws2 "$WS2" "$WS" 5432
  check "$when: nor pings it" unanswered ws "$WS2"
  check "$when: a workstation does not reach a host of the VPC" blocked ws "$WS" "$VPC_HOST" 8000
  check "$when: nor the load balancer's node" blocked ws2 "$WS2" "$LB" 8000
}
forwarding_cases "booted"

# Control: without the filter the same topology carries all of it, so the
# refusals above are the filter's doing.
must on gw nft delete table inet ferrow_gateway
check "without the filter a workstation reaches another" connects ws "$WS" "$WS2" 3000
check "and a host of the VPC" connects ws "$WS" "$VPC_HOST" 8000

# The sync puts it back.
must quietly on gw /usr/local/sbin/ferrow-gateway-sync
forwarding_cases "after a sync"

gw env -u AWS_PROFILE "$ROOT/tools/cloud/fake-aws" stop "$work/aws"
finish
