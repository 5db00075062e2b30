#!/usr/bin/env bash
# The gateway's peer sync, lifted from the stack template and run for real in
# the lab's gateway: wireguard-go serving wg0, wg, and the AWS command-line
# tool talking to a fake AWS started inside the gateway's namespace. A
# workstation raises its tunnel with ferrowick so that there is a real
# handshake to keep. Stand-ins: the environment file lives in a temporary
# directory instead of /etc (the lab shares the machine's /etc), and the
# instance is one the fake AWS launched.
# Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=${1:?usage: peer_sync_test.sh PATH/TO/ferrowick}
. "$(dirname "$0")/common.sh" fws
"$LAB" pair

# The fake AWS runs inside the gateway, where the sync script can reach it.
url=$(gw env -u AWS_PROFILE FAKE_AWS_OWNER=$$ "$ROOT/tools/cloud/fake-aws" start "$work/aws") || { echo "no fake AWS"; exit 1; }
export AWS_ENDPOINT_URL=$url AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE AWS_SECRET_ACCESS_KEY=secret AWS_DEFAULT_REGION=eu-west-1
gwaws() { gw env AWS_ENDPOINT_URL="$url" aws --region eu-west-1 "$@"; }
vpc=$(gwaws ec2 create-vpc --cidr-block 172.31.0.0/16 --query Vpc.VpcId --output text)
rtb1=$(gwaws ec2 create-route-table --vpc-id "$vpc" --query RouteTable.RouteTableId --output text)
rtb2=$(gwaws ec2 create-route-table --vpc-id "$vpc" --query RouteTable.RouteTableId --output text)
ami=$(gwaws ec2 describe-images --query 'Images[0].ImageId' --output text)
instance=$(gwaws ec2 run-instances --image-id "$ami" --count 1 --query 'Instances[0].InstanceId' --output text)

cat > "$work/env" <<ENV
REGION=eu-west-1
STACK=demo
PEERS_PARAM=/demo/wireguard/peers
SERVER_PUBLIC_PARAM=/demo/wireguard/server-public-key
SERVER_PRIVATE_PARAM=/demo/wireguard/server-private-key
ALLOCATION_ID=eipalloc-0
ROUTE_TABLES="$rtb1 $rtb2"
VPN_CIDR=10.100.0.0/24
GATEWAY_ADDRESS=10.100.0.1
INSTANCE_ID=$instance
ENV
python3 "$ROOT/tests/support/template_scripts.py" sync "$ROOT/infra/gateway.yaml" \
  | sed -e "s#/etc/ferrow-gateway.env#$work/env#" -e "s#/etc/ferrow-gateway.nft#$work/filter.nft#" > "$work/sync"
# The forwarding filter the boot script writes (its traffic is gateway_filter_test's).
printf 'table inet ferrow_gateway\ndelete table inet ferrow_gateway\ntable inet ferrow_gateway {\n}\n' > "$work/filter.nft"
chmod 0755 "$work/sync"
sync_now() { gw env AWS_ENDPOINT_URL="$url" "$work/sync" >/dev/null 2>"$work/stderr"; }

# The interface section the boot script writes; the sync persists peers into it.
gw sh -c 'umask 077; printf "[Interface]\nAddress = 10.100.0.1/24\nListenPort = 51820\nPrivateKey = %s\n" "$(cat /etc/wireguard/gateway.key)" > /etc/wireguard/wg0.conf'
ws_pub=$(gw wg show wg0 peers)
ws "$FERROWICK" tunnel up wg0 >/dev/null 2>&1
ws ping -q -c 2 -W 2 10.100.0.1 >/dev/null
handshake() { gw wg show wg0 latest-handshakes | awk -v k="$1" '$1 == k { print $2 }'; }
before=$(handshake "$ws_pub")
check "the workstation has a handshake to keep" test "${before:-0}" -gt 0

other=$(wg genkey | wg pubkey)
gwaws ssm put-parameter --name /demo/wireguard/peers --type String --overwrite \
  --value "[{\"publicKey\":\"$ws_pub\",\"address\":\"10.100.0.2\"},{\"publicKey\":\"$other\",\"address\":\"\"}]" >/dev/null
sync_now
check "two entries, one without an address: one peer" test "$(gw wg show wg0 peers)" = "$ws_pub"
check "its allowed address" test "$(gw wg show wg0 allowed-ips | awk '{print $2}')" = "10.100.0.2/32"
check "the peers are saved for a reboot" gw grep -q "PublicKey = $ws_pub" /etc/wireguard/wg0.conf
for t in "$rtb1" "$rtb2"; do
  target=$(gwaws ec2 describe-route-tables --route-table-ids "$t" \
    --query "RouteTables[0].Routes[?DestinationCidrBlock=='10.100.0.0/24'].InstanceId" --output text)
  check "route table $t sends the tunnel subnet to the instance" test "$target" = "$instance"
done
metric=$(gwaws cloudwatch list-metrics --namespace Ferrowick --metric-name ConnectedPeers \
  --query 'Metrics[0].Dimensions[0].Value' --output text)
check "the connected-peer count is published for the stack" test "$metric" = demo

gwaws ssm put-parameter --name /demo/wireguard/peers --type String --overwrite \
  --value "[{\"publicKey\":\"$ws_pub\",\"address\":\"10.100.0.3\",\"label\":\"moved\"}]" >/dev/null
sync_now
check "an address change updates the peer in place" test "$(gw wg show wg0 allowed-ips | awk '{print $2}')" = "10.100.0.3/32"
check "and keeps its session" test "$(handshake "$ws_pub")" = "$before"
check "the second sync replaced the routes it made without an error" bash -c "! grep -q \"An error occurred\" \"$work/stderr\""

gwaws ssm put-parameter --name /demo/wireguard/peers --type String --overwrite --value "not json" >/dev/null
sync_now
check "a list that is not JSON leaves the peers alone" test "$(gw wg show wg0 peers)" = "$ws_pub"
check "and says so" grep -q "peer parameter is not valid JSON; leaving peers unchanged" "$work/stderr"

gwaws ssm delete-parameter --name /demo/wireguard/peers >/dev/null
sync_now
check "a missing list removes every peer" test -z "$(gw wg show wg0 peers)"
check "each run loads the forwarding filter" gw nft list table inet ferrow_gateway >/dev/null

gw env -u AWS_PROFILE "$ROOT/tools/cloud/fake-aws" stop "$work/aws"
finish
