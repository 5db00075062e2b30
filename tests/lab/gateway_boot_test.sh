#!/usr/bin/env bash
# The gateway's boot script, lifted from the stack template's user data and run
# as a fresh instance would run it: on the lab's gateway, chrooted into this
# machine's / under an overlay (every file it writes lands in the instance's
# own directory), against a fake AWS started inside the gateway. What runs for
# real: the swap file (dd, mkswap), the environment file, two HTTP calls to a
# metadata service, the Elastic IP claim, the source/destination check, the
# key restore or generation with wg and Parameter Store, wg0.conf, the sync
# script and units, wg-quick bringing wg0 up on wireguard-go (its hooks
# loading the filter, then switching forwarding on), the first sync, and the
# readiness parameter.
# Stand-ins, and why:
#   - the metadata service at 169.254.169.254 (tests/support/stub_server.py
#     imds): EC2 has one, this machine does not;
#   - /opt/aws/bin/cfn-signal records its arguments: it is not packaged for
#     Debian and the fake AWS has no SignalResource;
#   - dnf records its arguments (the packages are this machine's own);
#   - swapon records: enabling swap would change this machine, not the lab;
#   - sysctl reaches the gateway's own network namespace; "sysctl --system"
#     is refused: it would apply this machine's own settings;
#   - systemctl records, and does the little of systemd the gateway asks
#     for: "enable" links the unit into the .wants folder of each target its
#     [Install] section names (so that a later boot starts it), "--now" and
#     "start" run a service's ExecStart lines in order, the first failure
#     ending it, as a one-shot service does (wg-quick@wg0 from the package's
#     template, %i filled in); a timer runs its service at once in the
#     background, as a timer whose first activation is already due does,
#     recording its status in /var/log/timer-sync.status.
# Then the instance in service is stopped and started again over its own disk
# (reboot in instance.sh): a fresh network namespace for its new kernel, the
# instance's own sysctl.d files applied, its interfaces up, then its enabled
# units in order. At each of those points the gateway must not forward
# without its filter: forwarding is off or the ruleset is loaded, and a
# packet the workstation sends across it to a host of the VPC does not
# arrive.
# Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=${1:?usage: gateway_boot_test.sh PATH/TO/ferrowick}
. "$(dirname "$0")/common.sh" fwb

. "$(dirname "$0")/instance.sh"
(gw python3 "$ROOT/tests/support/stub_server.py" denied > "$work/denied.port" 2>/dev/null &)
for _ in $(seq 100); do [[ -s $work/denied.port ]] && break; sleep 0.1; done
denied_port=$(head -n 1 "$work/denied.port")

# First boot of a deployment: nothing stored yet.
a=$(launch)
boot first "$a"
booted first $? "the first boot succeeds"
check "the boot log traces its commands" logged first "+ aws ec2 associate-address"
check "it signals success, once" test "$(signals first)" = "cfn-signal -e 0 --stack demo --resource GatewayGroup --region eu-west-1"
check "it installs the three packages" grep -qx "dnf install -y wireguard-tools aws-cfn-bootstrap nftables" "$work/first/upper/var/log/stand-in.log"
check "a 1024 MiB swap file, mode 0600" test "$(stat -c '%s %a' "$work/first/upper/swapfile")" = "1073741824 600"
check "formatted as swap" test "$(dd if="$work/first/upper/swapfile" bs=1 skip=4086 count=10 2>/dev/null)" = SWAPSPACE2
check "enabled and listed in fstab" bash -c "grep -qx 'swapon /swapfile' '$work/first/upper/var/log/stand-in.log' &&
  tail -n 1 '$work/first/upper/etc/fstab' | grep -qx '/swapfile none swap sw 0 0'"
check "the environment file, mode 0600, ends with the instance" bash -c "[ \$(stat -c %a '$work/first/upper/etc/ferrow-gateway.env') = 600 ] &&
  [ \"\$(cut -d= -f1 '$work/first/upper/etc/ferrow-gateway.env' | tr '\n' ' ')\" = 'REGION STACK PEERS_PARAM SERVER_PUBLIC_PARAM SERVER_PRIVATE_PARAM ALLOCATION_ID ROUTE_TABLES VPN_CIDR GATEWAY_ADDRESS INSTANCE_ID ' ] &&
  tail -n 1 '$work/first/upper/etc/ferrow-gateway.env' | grep -qx 'INSTANCE_ID=$a'"
check "the Elastic IP is claimed" test "$(eip_holder)" = "$a"
check "the source/destination check is off" test "$(gwaws ec2 describe-instance-attribute --instance-id "$a" \
  --attribute sourceDestCheck --query SourceDestCheck.Value --output text)" = False
check "forwarding is on in the gateway" test "$(on first cat /proc/sys/net/ipv4/ip_forward)" = 1
check "no sysctl.d file turns it on: systemd-sysctl would, at every boot, before the filter" \
  fails grep -rqs ip_forward "$work/first/upper/etc/sysctl.d"
check "WireGuard files and modes" test "$(cd "$work/first/upper" && stat -c '%n %a' etc/wireguard etc/wireguard/server.key \
  etc/wireguard/server.pub etc/wireguard/wg0.conf usr/local/sbin/ferrow-gateway-sync \
  etc/systemd/system/ferrow-gateway-sync.service etc/systemd/system/ferrow-gateway-sync.timer | tr '\n' ' ')" = \
  "etc/wireguard 700 etc/wireguard/server.key 600 etc/wireguard/server.pub 600 etc/wireguard/wg0.conf 600 usr/local/sbin/ferrow-gateway-sync 755 etc/systemd/system/ferrow-gateway-sync.service 600 etc/systemd/system/ferrow-gateway-sync.timer 600 "
key=$(cat "$work/first/upper/etc/wireguard/server.key")
pub=$(cat "$work/first/upper/etc/wireguard/server.pub")
check "a new key pair, stored as a SecureString" test "$(gwaws ssm get-parameter --name /demo/wireguard/server-private-key \
    --query Parameter.Type --output text)" = SecureString
check "the stored key is the one in use" test "$(stored_key)" = "$key"
check "encrypted under the stack's own key" test "$(gwaws ssm describe-parameters --parameter-filters \
  Key=Name,Values=/demo/wireguard/server-private-key --query 'Parameters[0].KeyId' --output text)" = alias/ferrowick/demo
check "the readiness parameter holds its public key" test "$(gwaws ssm get-parameter --name /demo/wireguard/server-public-key \
  --query Parameter.Value --output text)" = "$pub"
check "wg0 serves that key on 51820" test "$(on first wg show wg0 public-key) $(on first wg show wg0 listen-port)" = "$pub 51820"
check "the private key is not in the boot log" bash -c "! grep -qF -- '$key' '$work/first/boot.log'"
check "the key was new, not reused" bash -c "! grep -q 'reusing the stored server key' '$work/first/boot.log'"
check "the timer is enabled" grep -qx "systemctl enable --now ferrow-gateway-sync.timer" "$work/first/upper/var/log/stand-in.log"
check "after the first sync has run" bash -c "grep -n -e '^+ /usr/local/sbin/ferrow-gateway-sync\$' -e '^+ systemctl enable --now ferrow-gateway-sync.timer\$' \
  '$work/first/boot.log' | cut -d: -f2 | tr '\n' ' ' | grep -qx '+ /usr/local/sbin/ferrow-gateway-sync + systemctl enable --now ferrow-gateway-sync.timer '"
check "the timer's own first run succeeds" test "$(timer_sync first)" = 0
check "the first sync moved the route to the instance" test "$(route_target)" = "$a"

# A workstation joins as the installer would: peer list, then its tunnel.
ws_pub=$("$LAB" workstation "$pub")
gwaws ssm put-parameter --name /demo/wireguard/peers --type String --overwrite \
  --value "[{\"publicKey\":\"$ws_pub\",\"address\":\"10.100.0.2\",\"label\":\"laptop\"}]" >/dev/null
on first /usr/local/sbin/ferrow-gateway-sync >/dev/null 2>&1
ws "$FERROWICK" tunnel up wg0 >/dev/null 2>&1
check "the workstation reaches the first gateway" reaches
ws_conf=$(ws cat /etc/wireguard/wg0.conf)

# The instance goes (idle timeout, failed health check); a fresh one replaces it.
"$LAB" terminate "$work/first"
gwaws ec2 terminate-instances --instance-ids "$a" >/dev/null
b=$(launch)
boot replacement "$b"
booted replacement $? "the replacement boots"
check "it reuses the stored key" logged replacement "reusing the stored server key"
check "same public key" test "$(cat "$work/replacement/upper/etc/wireguard/server.pub")" = "$pub"
check "the stored key is untouched" test "$(stored_key)" = "$key"
check "the private key is not in its boot log" bash -c "! grep -qF -- '$key' '$work/replacement/boot.log'"
check "same public address: the Elastic IP moved to it" test "$(eip_holder)" = "$b"
check "the route moved to it" test "$(route_target)" = "$b"
check "every peer is back" test "$(on replacement wg show wg0 allowed-ips)" = "$ws_pub	10.100.0.2/32"
check "it signals success" test "$(signals replacement)" = "cfn-signal -e 0 --stack demo --resource GatewayGroup --region eu-west-1"
# The supervisor re-raises a tunnel whose handshake went stale; the
# workstation's configuration is the one it had.
ws "$FERROWICK" tunnel down wg0 >/dev/null 2>&1
ws "$FERROWICK" tunnel up wg0 >/dev/null 2>&1
check "the unchanged workstation reaches the replacement" reaches
check "its configuration was not touched" test "$(ws cat /etc/wireguard/wg0.conf)" = "$ws_conf"

# The instance is stopped and started again: user data does not run, and what
# the kernel held (forwarding, the filter, wg0) is gone until the boot puts it
# back.
points=$work/reboot-points
at_point() {
  local forwarding filter=absent crossed=no
  forwarding=$(on replacement cat /proc/sys/net/ipv4/ip_forward)
  on replacement nft list table inet ferrow_gateway >/dev/null 2>&1 && filter=loaded
  crosses && crossed=yes
  echo "$1: forwarding $forwarding, filter $filter, a packet crossed: $crossed" >> "$points"
}
failed_before=$failed
reboot replacement at_point
check "stopped and started again, every enabled unit starts" test $? -eq 0
check "at no point of that boot is forwarding on without the filter" fails grep -q 'forwarding 1, filter absent' "$points"
check "and no packet crosses the gateway before its filter is in place" fails grep -q 'crossed: yes' "$points"
check "it starts the units the first boot enabled" test "$(cut -d: -f1 "$points" | tr '\n' ,)" = \
  "before any unit,after wg-quick@wg0.service,after ferrow-gateway-sync.timer,"
[[ $failed -eq $failed_before ]] || { sed 's/^/  /' "$points"; tail -n 20 "$work/replacement/reboot.log"; }
check "the timer's first sync after the restart succeeds" test "$(timer_sync replacement)" = 0
check "afterwards forwarding is on" test "$(on replacement cat /proc/sys/net/ipv4/ip_forward)" = 1
check "behind the filter" bash -c "'$LAB' on '$work/replacement' nft list chain inet ferrow_gateway forward | grep -q 'policy drop'"
check "wg0 is back with its key and the saved peers" \
  test "$(on replacement wg show wg0 public-key) $(on replacement wg show wg0 allowed-ips)" = "$pub $ws_pub	10.100.0.2/32"
check "the workstation's tunnel comes down" ws "$FERROWICK" tunnel down wg0
check "and up again, to the restarted gateway" ws "$FERROWICK" tunnel up wg0
check "the workstation reaches it again" reaches
# Control: the probe is one the gateway carries once forwarding is on and the
# filter is gone, so what stopped it above was forwarding off or the filter.
check "the filter is taken away for the control" on replacement nft delete table inet ferrow_gateway
check "with forwarding on and no filter the same probe crosses" crosses
reboot_end replacement
check "it stops, and the lab's gateway has its link back" test $? -eq 0

# Failing boots. These instances were booted before, so their swap file exists.
fail_boot() {
  local name=$1; shift
  mkdir -p "$work/$name/upper"
  touch "$work/$name/upper/swapfile"
  boot "$name" "$(launch)" "$@"
}

mkdir -p "$work/no-packages/upper" && touch "$work/no-packages/upper/dnf-fails"
fail_boot no-packages
check "a failing package install ends the boot" test $? -ne 0
check "before any signal can be sent" test -z "$(signals no-packages)"
check "an existing swap file is kept" bash -c "! grep -q 'dd if=/dev/zero' '$work/no-packages/boot.log'"

holder=$(eip_holder)
fail_boot no-address GatewayEip.AllocationId=eipalloc-0123456789abcdef0
check "a failing command ends the boot" test $? -ne 0
check "with the failure signal, and no success" test "$(signals no-address)" = "cfn-signal -e 1 --stack demo --resource GatewayGroup --region eu-west-1"
check "and goes no further" bash -c "! grep -q 'modify-instance-attribute' '$work/no-address/boot.log'"
check "the address stays where it was" test "$(eip_holder)" = "$holder"

# A stored key that cannot be read (here: access denied) is not a missing key.
BOOT_ENV="AWS_ENDPOINT_URL_SSM=http://127.0.0.1:$denied_port" fail_boot key-unreadable
check "an unreadable stored key fails the boot" test $? -ne 0
check "saying why" logged key-unreadable "could not read the stored server key; keeping it and failing the boot:"
check "with the failure signal" test "$(signals key-unreadable)" = "cfn-signal -e 1 --stack demo --resource GatewayGroup --region eu-west-1"
check "no new key is made" bash -c "! grep -q 'wg genkey' '$work/key-unreadable/boot.log'"
check "the stored key is untouched" test "$(stored_key)" = "$key"

# First boots into route tables that hold no tunnel route yet, with the timer
# firing the moment it is enabled: the boot's own sync and the timer's never
# race for the route, so every boot succeeds, signals success once, and
# leaves exactly one route, on its instance.
runs=${BOOT_RACE_RUNS:-5}
race_failures=()
for run in $(seq "$runs"); do
  table=$(gwaws ec2 create-route-table --vpc-id "$vpc" --query RouteTable.RouteTableId --output text) || {
    race_failures+=("$run: no route table"); continue; }
  mkdir -p "$work/race$run/upper" && touch "$work/race$run/upper/swapfile"
  id=$(launch) || { race_failures+=("$run: no instance"); continue; }
  boot "race$run" "$id" "RouteTables=$table"
  status=$?
  timer_status=$(timer_sync "race$run")
  routes=$(gwaws ec2 describe-route-tables --route-table-ids "$table" \
    --query "RouteTables[0].Routes[?DestinationCidrBlock=='10.100.0.0/24'].InstanceId" --output text)
  sent=$(signals "race$run")
  if [[ $status -ne 0 || $timer_status != 0 || $routes != "$id" ||
        $sent != "cfn-signal -e 0 --stack demo --resource GatewayGroup --region eu-west-1" ]]; then
    race_failures+=("$run: boot $status, timer sync $timer_status, routes '$routes', signals '$sent'")
    tail -n 5 "$work/race$run/boot.log"
  fi
  "$LAB" terminate "$work/race$run"
  gwaws ec2 terminate-instances --instance-ids "$id" >/dev/null
done
check "$runs first boots with the timer firing at once: each succeeds with one route" test ${#race_failures[@]} -eq 0
[[ ${#race_failures[@]} -eq 0 ]] || printf '  %s\n' "${race_failures[@]}"

gw env -u AWS_PROFILE "$ROOT/tools/cloud/fake-aws" stop "$work/aws"
finish
