#!/usr/bin/env bash
# `ferrowick uninstall` in the local cloud, after real installs by the
# workstation's desktop user of two supervised profiles, each with a stack of
# its own, in one world:
# (both stacks share the account's VPC, so the first profile is switched off
# while the second serves);
# - the first profile with --delete-stack: the app is kept for the other
#   profile, the sudoers rule is rewritten for it alone, the supervisor is
#   reinstalled for it; this machine is not withdrawn (the stack takes the
#   peer list and targets with it), the alias record, the stack and its
#   parameters go, the gateway instance is terminated and the gateway's route
#   for the tunnel subnet leaves the VPC's route tables; the other profile
#   still serves HTTPS;
# - the last profile in event mode (--json): every line of output is one
#   event and no closing line is printed; this machine leaves the peer list
#   and the target group of a stack that stays; the rule file, the
#   supervisor's unit, the app configuration and the stored application
#   credentials are gone, and the application's IAM key is deleted.
# Every command's exit status is checked. Needs root; exits 77 (skipped)
# otherwise.
#
#   uninstall_e2e_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: uninstall_e2e_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

export FAKE_CLOUD_TIME_FACTOR=10
start_world
touch "$world/alarms-paused"
answered() { [ "$(outside curl -sS --max-time 5 "https://$1/" 2>/dev/null)" = "hello from the workstation" ]; }
home=$world/ws/users/dev
data=$home/.local/share/ferrowick
HELPER=/usr/local/libexec/ferrowick/quenby.ferrowick.helper
UNIT=/etc/systemd/system/quenby.ferrowick.supervisor.service
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$data/profiles/$1/settings.json" "$2"; }
# aws PYTHON-EXPRESSION: evaluated with boto3 clients at hand; prints its value.
parameters_under() { aws "len(ssm.get_parameters_by_path(Path='$1', Recursive=True)['Parameters'])"; }
app_keys() { aws "sorted(k['AccessKeyId'] for u in iam.list_users()['Users'] for k in iam.list_access_keys(UserName=u['UserName'])['AccessKeyMetadata'])"; }

put_program_on_workstation
# The account's administrator has made the application's own IAM user, so the
# install gives this machine a key of it.
aws "iam.create_user(UserName='ferrowick-app')['User']['UserName']" > /dev/null
must "the application's IAM user exists" test $? -eq 0

# ---- Two supervised installs, each with its own stack -------------------------------------------
user ferrowick install --non-interactive --profile default --domain app.example.test --supervise > "$work/install1.out" 2>&1
must "the first install exits 0" test $? -eq 0
# Both stacks live in the account's one VPC, and each tunnel routes the VPC's
# network: only one of them can carry the load balancers' traffic back at a
# time. The first is switched off while the second is installed and used.
user sh -c 'echo down > "$1"' sh /home/dev/.local/share/ferrowick/profiles/default/desired-state &&
  user sudo -n "$HELPER" tunnel down wg0 > "$work/down1.out" 2>&1
must "the first profile is switched off" test $? -eq 0
user ferrowick install --non-interactive --profile default --vpn-profile second --stack ferrowick-second \
  --domain two.example.test --interface wg1 --vpn-cidr 10.101.0.0/24 --client-ip 10.101.0.2 --gateway-ip 10.101.0.1 --supervise \
  > "$work/install2.out" 2>&1
must "the second install exits 0" test $? -eq 0
must "the second profile's hostname is answered" until_ok 60 answered two.example.test
iface1=$(setting default interfaceName) iface2=$(setting second interfaceName)
must "the profiles have interfaces of their own" test -n "$iface1" -a -n "$iface2" -a "$iface1" != "$iface2"
stack1=$(setting default stackName) zone1=$(setting default hostedZoneId) group1=$(setting default gatewayGroupName)
stack2=$(setting second stackName) tg2=$(setting second targetGroupArn)
must "the profiles record their stacks" test "$stack2" = ferrowick-second -a -n "$stack1" -a "$stack1" != "$stack2"
instance1=$(client instances "$group1")
must "the first stack has a gateway instance" test -n "$instance1"
rule_names() { ws grep -q "tunnel up $1," /etc/sudoers.d/ferrowick; }
check "the rule names the first interface" rule_names "$iface1"
check "and the second" rule_names "$iface2"
check "the subnet's route is in the VPC's route tables" test "$(routes_to 10.100.0.0/24)" -ge 1
check "the first hostname has its alias record" test "$(alias_records "$zone1" app.example.test)" = 1
secret_file=$data/secrets/quenby.ferrowick.aws.$(setting default accountId)
must "the application's credentials are stored" test -s "$secret_file"
app_key=$(cut -d: -f1 "$secret_file")
must "the application's key is live in IAM" grep -qF "'$app_key'" <<<"$(app_keys)"

# ---- One of two profiles, and its stack --------------------------------------------------------
user ferrowick uninstall --non-interactive --vpn-profile default --delete-stack > "$work/uninstall1.out" 2>&1
check "uninstalling the first profile with --delete-stack exits 0" test $? -eq 0
for line in "Tunnel $iface1 down" "Keeping the app: 1 other profile(s) still use it" \
            "Sudoers rule rewritten for the remaining profiles" "Supervisor restarted for the remaining profiles" \
            "DNS record for app.example.test removed" "Stack deleted" "Parameters under /$stack1/wireguard removed" \
            "Profile default removed" "✓ Uninstalled."; do
  check "it reports: $line" has "$work/uninstall1.out" "$line"
done
check "it does not withdraw from a stack it deletes" lacks "$work/uninstall1.out" "Removed from the gateway's peer list"
check "nor deregister from its load balancer" lacks "$work/uninstall1.out" "Deregistered"
check "it warns of nothing" bash -c "! grep -q '^  ! ' '$work/uninstall1.out'"
check "the first tunnel is down" fails ws ip link show "$iface1" 2>/dev/null
check "the rule keeps the other profile's lines" rule_names "$iface2"
check "and drops the removed one's" fails ws grep -q " $iface1\$" /etc/sudoers.d/ferrowick
check "visudo accepts the rewritten rule" ws visudo -cq -f /etc/sudoers.d/ferrowick
check "the app is kept" ws test -d /opt/ferrowick
check "the app configuration is kept" test -d "$data/profiles/second"
check "the profile's directory is gone" test ! -e "$data/profiles/default"
check "the stored credentials are kept" test -s "$secret_file"
check "the supervisor's unit is back, over the store" ws grep -qF "\"supervise\" \"--profiles\" \"/home/dev/.local/share/ferrowick/profiles\"" "$UNIT"
check "and active" ws systemctl is-active --quiet quenby.ferrowick.supervisor.service
check "the alias record is gone" test "$(alias_records "$zone1" app.example.test)" = 0
check "the stack is deleted" stack_gone "$stack1"
check "its parameters are gone" test "$(parameters_under "/$stack1/wireguard")" = 0
check "its gateway instance is terminated" until_ok 60 grep -q "$instance1: terminated" "$world/world.log"
check "the gateway's route for its subnet is gone" test "$(routes_to 10.100.0.0/24)" = 0
check "the other profile's route stays" test "$(routes_to 10.101.0.0/24)" -ge 1
check "the other profile's hostname is still answered" until_ok 60 answered two.example.test
check "the tunnel key and configuration stay (no --delete-keys)" ws test -e "/etc/wireguard/$iface1.conf"

# ---- The last profile, in event mode -----------------------------------------------------------------
check "the workstation is in the second stack's peer list" grep -qF '"10.101.0.2"' <<<"$(client parameter "/$stack2/wireguard/peers")"
check "and its target group" test "$(client targets "$tg2")" = "10.101.0.2:3000"
user ferrowick uninstall --json --vpn-profile second > "$work/uninstall2.out" 2>&1
check "uninstalling the last profile in event mode exits 0" test $? -eq 0
check "every line is one JSON event" python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert lines, "no output"
for line in lines:
    assert isinstance(json.loads(line), dict), line' "$work/uninstall2.out"
check "no closing line is printed" lacks "$work/uninstall2.out" "Uninstalled."
for line in "Supervisor removed" "Tunnel $iface2 down" "Removed from the gateway's peer list" "Deregistered from the load balancer" \
            "App and login item removed" "Sudoers rule removed" "Profile second removed" "App configuration removed" \
            "Application AWS credentials removed from a file only you can read in"; do
  check "an event reports: $line" has "$work/uninstall2.out" "$line"
done
check "it deletes no stack" lacks "$work/uninstall2.out" "Stack deleted"
check "the second tunnel is down" fails ws ip link show "$iface2" 2>/dev/null
peers=$(client parameter "/$stack2/wireguard/peers")
check "the peer list reads" test $? -eq 0
check "the workstation left the peer list" bash -c "! grep -qF '\"10.101.0.2\"' <<<\"\$1\"" _ "$peers"
targets=$(client targets "$tg2")
check "the target group reads" test $? -eq 0
check "and the target group" test -z "$targets"
check "the stack stays" fails stack_gone "$stack2"
check "the rule file is gone" fails ws test -e /etc/sudoers.d/ferrowick
check "the supervisor's unit is gone" fails ws test -e "$UNIT"
check "the supervisor no longer runs" fails ws systemctl is-active --quiet quenby.ferrowick.supervisor.service
check "the app configuration is gone" test ! -e "$data/profiles"
check "the stored application credentials are gone" test ! -e "$secret_file"
keys=$(app_keys)
check "the application's keys read" test $? -eq 0
check "the application's IAM key is deleted" bash -c "! grep -qF \"'$app_key'\" <<<\"\$1\"" _ "$keys"

# ---- Teardown ------------------------------------------------------------------------------------------
prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
