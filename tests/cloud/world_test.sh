#!/usr/bin/env bash
# The local cloud on its own, end to end: the carried template deployed into
# the fake AWS; the gateway booted from the launch template's user data; a
# workstation registered as the deployment stage does it (peer list and
# target) with a tunnel raised by `ferrowick tunnel up`; an HTTPS request from
# an outside client answered by the workstation's service through the load
# balancer, the gateway and the tunnel, whole at every size (1,400 bytes,
# 64 KB, 1 MB), also when a link on the way has a smaller MTU; the group
# scaled to zero (the hostname goes dark) and woken by `ferrowick wake
# --wait` (a new instance with the same server key; the same request answered
# with the workstation untouched); and a teardown that leaves nothing behind.
# Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: world_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

show_logs() {
  echo "--- world.log"; tail -n 30 "$world/world.log" 2>/dev/null
  for b in "$world"/instances/*/boot.log; do [[ -f $b ]] && { echo "--- $b"; tail -n 15 "$b"; }; done
}
elapsed() { echo $(( $(date +%s) - $1 )); }

# What the machine looks like before: none of it may change. (Namespaces and
# mounts are checked by name below: other suites may make their own meanwhile.)
snapshot() {
  ip route && ip -6 route && echo --- &&
    sha256sum /etc/hosts /etc/ssl/certs/ca-certificates.crt /etc/resolv.conf || return 1
  # Names only: other suites on this machine may touch the directories'
  # times, or make directories beside them, while this one runs. A directory
  # that is not there is part of the picture: ls's complaint is kept, its
  # status not.
  ls -A /etc/wireguard /etc/sudoers.d /usr/local/bin 2>&1
  return 0
}
# Processes of the world: its server, its fake AWS, and anything running in
# an instance's root (under the world's directory).
world_processes() {
  local p found
  pgrep -f "fake_cloud.py serve $world"
  found=$?
  [[ $found -le 1 ]] || { echo "pgrep failed (status $found)" >&2; return 1; }
  [[ -s $world/aws/pid ]] && kill -0 "$(cat "$world/aws/pid")" 2>/dev/null && cat "$world/aws/pid"
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$world"/* ]] && echo "${p#/proc/}"
  done
  return 0
}
before=$(snapshot)
must "the machine's routes and /etc files are read (ip route, sha256sum)" test $? -eq 0

export FAKE_CLOUD_TIME_FACTOR=10 FAKE_CLOUD_SERVICE_PORTS="3000 8081"
start_world
fetch() { outside curl -sS --max-time 10 https://app.example.test/; }
answered() { [ "$(fetch 2>/dev/null)" = "hello from the workstation" ]; }
healthy() { [ "$(client health "$tg" 10.100.0.2)" = healthy ]; }
# curl_status URL: the exit status of curl asking URL from the outside client,
# its answer dropped; nothing when the client could not run it.
curl_status() { outside sh -c 'curl -s --max-time 10 -o /dev/null "$1"; echo $?' _ "$1"; }

# ---- The stack ------------------------------------------------------------------
t0=$(date +%s)
# One extra TCP slot: a second port of the workstation, 8081, published as
# plain TCP on 8080. (Not the service port itself: its security group rule
# would be the service's rule again, which AWS refuses as a duplicate.)
outputs=$(client deploy "$ROOT/infra/gateway.yaml" demo app.example.test 8081:8080)
must "the carried template deploys to CREATE_COMPLETE" test $? -eq 0
deploy_seconds=$(elapsed "$t0")
out() { python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1" <<<"$outputs"; }
for key in ServiceUrl GatewayPublicIp TargetGroupArn GatewayGroupName WakeRoleArn LoadBalancerDnsName LoadBalancerHostedZoneId; do
  check "the stack reports $key" test -n "$(out "$key")"
done
check "the service URL is the hostname's" test "$(out ServiceUrl)" = https://app.example.test
eip=$(out GatewayPublicIp) tg=$(out TargetGroupArn) group=$(out GatewayGroupName) tcp_tg=$(out TcpTarget1)
check "the TCP slot reports its mapping and target group" bash -c "[[ $tcp_tg == 8081:8080=arn:aws:elasticloadbalancing:* ]]"
tcp_tg=${tcp_tg#*=}
check "the Elastic IP is a documentation address" bash -c "[[ $eip == 203.0.113.* ]]"

# ---- The gateway boots from the launch template ----------------------------------------
server_key=$(client wait-parameter /demo/wireguard/server-public-key 300)
must "the gateway publishes its public key" test $? -eq 0 -a -n "$server_key"
first=$(client instances "$group")
must "the group has one instance" test $? -eq 0 -a -n "$first" -a "$(wc -w <<<"$first")" -eq 1
check "the boot ran from the launch template's user data" grep -q "ALLOCATION_ID=eipalloc-" "$world/instances/$first/upper/etc/ferrow-gateway.env"
check "the metadata stand-in gave the boot its instance id" grep -qx "INSTANCE_ID=$first" "$world/instances/$first/upper/etc/ferrow-gateway.env"
check "the boot signalled success" grep -qx "cfn-signal -e 0 --stack demo --resource GatewayGroup --region eu-west-1" \
  "$world/instances/$first/upper/var/log/stand-in.log"
check "the gateway answers on its Elastic IP" until_ok 30 ws ping -c 1 -W 1 "$eip" >/dev/null

# ---- A workstation joins as the deployment stage registers it ----------------------------
ws sh -c 'umask 077; wg genkey > /etc/wireguard/wg0.key'
must "the workstation has a key" test $? -eq 0
ws_pub=$(ws sh -c 'wg pubkey < /etc/wireguard/wg0.key')
must "the workstation's public key is derived (wg pubkey)" test $? -eq 0 -a -n "$ws_pub"
ws sh -c "umask 077; cat > /etc/wireguard/wg0.conf" <<EOF
[Interface]
Address = 10.100.0.2/32
MTU = 1380
# Reads the key from the file the installer created, so the private key is
# not duplicated into this config.
PostUp = wg set %i private-key /etc/wireguard/wg0.key

[Peer]
PublicKey = $server_key
AllowedIPs = 10.100.0.0/24, 172.31.0.0/16
Endpoint = $eip:51820
# Keeps the NAT mapping open, and re-pins the tunnel when this machine's
# public address changes.
PersistentKeepalive = 25
EOF
must "the tunnel configuration is written" test $? -eq 0
conf_before=$(ws sha256sum /etc/wireguard/wg0.conf)
must "the tunnel configuration's digest is read" test $? -eq 0 -a -n "$conf_before"
check "one workstation in the peer list" test "$(client register demo "$ws_pub" 10.100.0.2 laptop "$tg" 3000 "$tcp_tg" 8081)" = 1
ws "$FERROWICK" tunnel up wg0 > "$world/tunnel-up.log" 2>&1
must "ferrowick tunnel up succeeds" test $? -eq 0
check "the gateway takes the peer and answers through the tunnel" until_ok 60 ws ping -c 1 -W 1 10.100.0.1 >/dev/null
check "the load balancer finds the target healthy" until_ok 60 healthy
check "the CA is trusted in the world only: the machine's bundle does not hold it (grep finds no line of it)" \
  bash -c 'line=$(sed -n 2p "$1") && [ -n "$line" ] || exit 1; grep -qF -- "$line" "$2"; [ $? -eq 1 ]' \
  _ "$world/ca.pem" /etc/ssl/certs/ca-certificates.crt

# ---- HTTPS from the outside ------------------------------------------------------------------
answer=$(fetch)
check "curl https://app.example.test/ from the outside is answered by the workstation" test "$answer" = "hello from the workstation"
check "the workstation's service saw it come from the load balancer's VPC address" \
  bash -c "grep 'GET / HTTP' '$world/ws/service.log' | tail -n 1 | grep -q '^172\.31\.255\.200 '"
check "the health checks reached the service on its health path" grep -q 'GET /hc HTTP' "$world/ws/service.log"
check "plain TCP on the extra slot's port reaches the workstation's port" \
  test "$(outside curl -sS --max-time 10 http://app.example.test:8080/)" = "hello from the workstation"
check "on port 8081" bash -c "grep 'GET / HTTP' '$world/ws/service.log' | tail -n 1 | grep -q '(port 8081)\$'"
# It takes the connection and closes it unanswered: curl's empty reply (52)
# or a reset (56), where a closed port would be refused (7).
status=$(curl_status http://app.example.test:443/)
check "the TLS port does not answer plain HTTP (curl exits ${status:-nothing}: 52 or 56)" \
  test "$status" = 52 -o "$status" = 56

# ---- Answers of every size, and a narrower link on the way -----------------------------------
# An answer of N bytes (GET /bytes/N: byte i is i mod 251) must arrive whole
# through the load balancer, the gateway and the tunnel: one just above the
# tunnel's MTU, one of many full packets, and a megabyte. Then the internet's
# link to the gateway is narrowed to 1280 bytes (both ends, as a real link
# with a smaller MTU would be): the tunnel's packets no longer fit it whole,
# and the same answers must still arrive (no black hole).
sized() {  # sized N: the answer to /bytes/N is N bytes of the pattern
  outside curl -sS --max-time 20 "https://app.example.test/bytes/$1" | python3 -c '
import sys
n, data = int(sys.argv[1]), sys.stdin.buffer.read()
want = (bytes(range(251)) * (n // 251 + 1))[:n]
if data != want:
    at = next((i for i, (a, b) in enumerate(zip(data, want)) if a != b), min(len(data), n))
    sys.exit(f"  the answer to /bytes/{n} is {len(data)} bytes, not the pattern from byte {at}")' "$1"
  local got=("${PIPESTATUS[@]}")
  [[ ${got[0]} -eq 0 ]] || echo "  curl of /bytes/$1 from the outside client exited ${got[0]}"
  [[ ${got[0]} -eq 0 && ${got[1]} -eq 0 ]]
}
for size in 1400 65536 1048576; do
  check "a $size-byte answer arrives whole" sized "$size"
done
narrow_link=$(ip netns exec "$(cat "$world/prefix")-net" ip -o route get "$eip" | awk '{ for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1) }')
must "the internet's link to the gateway is found" test $? -eq 0 -a -n "$narrow_link"
narrow() {  # narrow MTU: both ends of the internet's link to the gateway
  ip netns exec "$(cat "$world/prefix")-net" ip link set "$narrow_link" mtu "$1" &&
    "$CLOUD" exec "$world" "$first" ip link set pub mtu "$1"
}
narrow 1280
must "the link to the gateway is narrowed to 1280 bytes" test $? -eq 0
for size in 1400 65536 1048576; do
  check "a $size-byte answer arrives whole over the narrower link" sized "$size"
done
check "small answers too" answered
narrow 1500
must "the link is widened again" test $? -eq 0

# ---- Scale to zero and wake --------------------------------------------------------------------------
client desired "$group" 0
must "the group is set to zero" test $? -eq 0
check "the instance is terminated" until_ok 60 grep -q "$first: terminated" "$world/world.log"
check "its processes are gone" bash -c "for p in /proc/[0-9]*; do [[ \$(readlink \$p/root) == '$world/instances/$first'/* ]] && exit 1; done; exit 0"
# The load balancer still takes the connection and the TLS handshake, then
# has nowhere to send it: an empty reply (52), a reset (56) or no answer in
# time (28), not a refusal (7) or a TLS failure (35, 60).
status=$(curl_status https://app.example.test/)
check "HTTPS fails while the gateway is off (curl exits ${status:-nothing}: 52, 56 or 28)" \
  test "$status" = 52 -o "$status" = 56 -o "$status" = 28

wake_role=$(out WakeRoleArn)
must "the stack's wake role is read" test $? -eq 0 -a -n "$wake_role"
mkdir -p "$world/ws/home/.local/share/ferrowick/profiles/default" &&
  cat > "$world/ws/home/.local/share/ferrowick/profiles/default/settings.json" <<EOF
{"profileName": "default", "profile": "default", "region": "$AWS_REGION", "stackName": "demo",
 "wakeRoleArn": "$wake_role", "gatewayGroupName": "$group"}
EOF
must "the workstation's profile for the wake is written" test $? -eq 0
t_wake=$(date +%s)
ws "$FERROWICK" wake --wait 4m > "$world/wake.log" 2>&1
check "ferrowick wake --wait brings the group back" test $? -eq 0
check "it asked for an instance" grep -qx "asked for a gateway instance" "$world/wake.log"
second=$(client instances "$group")
check "a new instance" test $? -eq 0 -a -n "$second" -a "$second" != "$first"
check "the tunnel works again, with the workstation untouched" until_ok 240 ws ping -c 1 -W 1 10.100.0.1 >/dev/null
wake_seconds=$(elapsed "$t_wake")
check "the new instance restored the stored key" grep -q "reusing the stored server key" "$world/instances/$second/boot.log"
check "the same server key" test "$(client wait-parameter /demo/wireguard/server-public-key 5)" = "$server_key"
check "the workstation's configuration was not touched" test "$(ws sha256sum /etc/wireguard/wg0.conf)" = "$conf_before"
check "the same HTTPS request is answered again" until_ok 60 answered

# ---- Teardown ----------------------------------------------------------------------------------------------
prefix=$(cat "$world/prefix")
must "the world's name prefix is read" test $? -eq 0 -a -n "$prefix"
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left (ip netns list)" bash -c 'names=$(ip netns list) && ! grep -q "^$1-" <<<"$names"' _ "$prefix"
check "no mount of the world is left (findmnt)" bash -c 'mounts=$(findmnt -rn -o TARGET) && ! grep -qF -- "$1" <<<"$mounts"' _ "$world"
left=$(world_processes)
check "no process of the world is left" test $? -eq 0 -a -z "$left"
after=$(snapshot)
check "the machine's routes, /etc files and directories are as before" test $? -eq 0 -a "$after" = "$before"
[[ $after == "$before" ]] || diff <(echo "$before") <(echo "$after")

echo "times: deploy ${deploy_seconds}s; wake to the gateway answering pings through the tunnel ${wake_seconds}s"
grep -E 'wanted by|boot script ended' "$world/world.log" | sed 's/^/world: /'
tally
