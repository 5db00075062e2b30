#!/usr/bin/env bash
# A deployment's life, in the local cloud, from a first create that fails
# (the gateway never signals, and the stack is rolled back after that gateway
# stored its private key): the next install deletes the rolled-back stack,
# removes the key no new stack could read, and creates it anew. Then, after
# that good install by the workstation's desktop user:
# - the stack is made over as an earlier version made it, its load balancer
#   without a security group: the next install, at a terminal, names the load
#   balancer's replacement (and the hostname's outage) before "Proceed?", moves
#   to a load balancer with its own group, and limits it to the workstation's
#   network: the outside client gets no answer, and is served again once the
#   next install adds its network;
# - the gateway instance is terminated through EC2 while outside clients keep
#   asking the hostname: the group's replacement answers them again within
#   90 s of its boot, with nothing run on the workstation (the time from the
#   termination to the first good answer, and the boot's share of it, are
#   printed);
# - a new Amazon Linux release is published: the next install has no changes
#   to apply and replaces no instance (the image was resolved once, at the
#   create); with an idle timeout, the gateway stopped as the idle alarm
#   stops it stays stopped through the deployment stage of an install, after
#   another release and with --new-image, which moves the stack to the new
#   image; the gateway woken by the next whole install runs it;
# - peers --remove of what is not there fails and leaves the list alone;
#   `tunnel status` and `tunnel down` leave interfaces that are not ours alone;
# - the hostname changes: the new name gets its alias and the old one loses
#   its alias, while a name someone pointed at the load balancer by hand stays,
#   and the load balancer serves the new name's certificate;
# - uninstall in two steps: first the profile, then the stack by name with the
#   profile gone, which still takes the alias records and the VPC route the
#   gateway wrote with it; a third run says what was already gone;
# - a fresh install on the same tunnel subnet is not refused afterwards.
# Every command's exit status is checked. Needs root; exits 77 (skipped)
# otherwise.
#
#   lifecycle_e2e_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: lifecycle_e2e_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

export FAKE_CLOUD_TIME_FACTOR=10
start_world
must "the world's alarms are paused" touch "$world/alarms-paused"
home=$world/ws/users/dev
data=$home/.local/share/ferrowick
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$data/profiles/$1/settings.json" "$2"; }
answered() { [ "$(outside curl -sS --max-time 5 "https://$1/" 2>/dev/null)" = "hello from the workstation" ]; }

put_program_on_workstation

# ---- A failed first create, and the install run again ---------------------------------------
stack=ferrowick-123456789012-eu-west-1
echo GatewayGroup > "$world/fail-create"
must "the local cloud is told to fail the create" test $? -eq 0
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/install0.out" 2>&1
check "the failed create fails the install (status 1)" test $? -eq 1
check "and says the stack was rolled back" has "$work/install0.out" "ROLLBACK_COMPLETE"
# What that create's gateway stored: its private key, under the stack's key,
# which the rollback scheduled for deletion with the stack.
aws "[k := kms.create_key()['KeyMetadata']['KeyId'],
      ssm.put_parameter(Name='/$stack/wireguard/server-private-key', Type='SecureString', Value='stale', KeyId=k),
      kms.schedule_key_deletion(KeyId=k, PendingWindowInDays=7)]" > /dev/null
must "the rolled-back gateway's key is planted" test $? -eq 0
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/install1.out" 2>&1
must "the install run again exits 0" test $? -eq 0
check "it says it deletes the rolled-back stack" \
  has "$work/install1.out" "$stack was never created (its first create was rolled back): deleting it to create it anew"
check "it names the key it removed" \
  has "$work/install1.out" "Removed what an earlier stack of this name left: /$stack/wireguard/server-private-key"
check "the stack is created" test "$(aws "cfn.describe_stacks(StackName='$stack')['Stacks'][0]['StackStatus']")" = CREATE_COMPLETE
must "the profile records that stack" test "$(setting default stackName)" = "$stack"
zone=$(setting default hostedZoneId) && lb=$(setting default loadBalancerDnsName) &&
  lbzone=$(setting default loadBalancerZoneId)
must "the profile records its stack, zone and load balancer (and its zone)" \
  test $? -eq 0 -a -n "$stack" -a -n "$zone" -a -n "$lb" -a -n "$lbzone"
must "the hostname is answered" until_ok 60 answered app.example.test

# ---- A load balancer made without a security group; the allow-list --------------------------------
# The stack as an earlier version made it: its load balancer without a
# security group (the world replaces it, as CloudFormation must) and no group
# among the outputs.
python3 - "$stack" <<'PY'
import boto3, json, sys
cfn = boto3.client("cloudformation")
body = cfn.get_template(StackName=sys.argv[1])["TemplateBody"]
body = json.loads(body) if isinstance(body, str) else body
del body["Resources"]["LoadBalancer"]["Properties"]["SecurityGroups"]
del body["Outputs"]["LoadBalancerSecurityGroup"]
stack = cfn.describe_stacks(StackName=sys.argv[1])["Stacks"][0]
cfn.update_stack(StackName=sys.argv[1], TemplateBody=json.dumps(body), Capabilities=["CAPABILITY_IAM"],
                 Parameters=[{"ParameterKey": p["ParameterKey"], "UsePreviousValue": True} for p in stack["Parameters"]])
assert cfn.describe_stacks(StackName=sys.argv[1])["Stacks"][0]["StackStatus"] == "UPDATE_COMPLETE"
PY
must "the stack is made over as an earlier version made it" test $? -eq 0
# The load balancers as (DNS name, security groups).
lbs() { python3 -c 'import boto3; print([(lb["DNSName"], lb.get("SecurityGroups") or []) for lb in boto3.client("elbv2").describe_load_balancers()["LoadBalancers"]])'; }
ungrouped=$(lbs)
must "its load balancer has no security group" test $? -eq 0 -a "$(python3 -c 'import ast, sys; [(n, g)] = ast.literal_eval(sys.argv[1]); print(g)' "$ungrouped")" = "[]"
gateways() { aws "sorted(i['InstanceId'] for g in asg.describe_auto_scaling_groups()['AutoScalingGroups'] for i in g['Instances'])"; }
gateway_before=$(gateways)
must "the gateway's instance is listed" test $? -eq 0 -a "$gateway_before" != "[]"
# The next install, at a terminal, limited to the workstation's network: the
# summary names the replacement before the question.
python3 "$ROOT/tests/cloud/pty_driver.py" "$work/grouped.out" 600 "Proceed?=y" "Open the app automatically at login?=n" \
  -- "$CLOUD" exec "$world" user ferrowick install --profile default --domain app.example.test --allow-from 198.51.100.0/24
check "the install that moves to a grouped load balancer exits 0" test $? -eq 0
check "before Proceed? it says the load balancer is replaced and the hostname unreachable for a while" python3 -c '
import sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
note = text.find("The load balancer is replaced by one with its own security group")
assert 0 <= note < text.find("Proceed?"), text
assert "the hostname is unreachable for a few minutes" in text[note:text.find("Proceed?")]
assert "open to   198.51.100.0/24" in text[:text.find("Proceed?")]' "$work/grouped.out"
grouped=$(lbs)
must "the load balancers are listed after the install" test $? -eq 0 -a -n "$grouped"
check "a new load balancer, with its own group, replaced it" python3 -c '
import ast, sys
[(old, none)], [(new, groups)] = ast.literal_eval(sys.argv[1]), ast.literal_eval(sys.argv[2])
assert none == [] and new != old and len(groups) == 1, (old, new, groups)' "$ungrouped" "$grouped"
check "the gateway's instance stays (its group's rules change in place)" test "$(gateways)" = "$gateway_before"
ungrouped_lb=$lb
lb=$(setting default loadBalancerDnsName)
must "the profile's load balancer is read" test $? -eq 0 -a -n "$lb"
check "the profile records the new load balancer" test "$lb" != "$ungrouped_lb"
check "the profile records the allow-list" test "$(setting default allowFrom)" = "['198.51.100.0/24']"
# From outside the list the load balancer does not answer at all: curl's
# connection times out (28), where a closed port would be refused (7).
refused() { outside curl -sS --max-time 5 -o /dev/null https://app.example.test/ 2>/dev/null; [ $? -eq 28 ]; }
check "the outside client, 192.0.2.2, gets no answer" until_ok 30 refused
user ferrowick diagnose --no-aws > "$work/diagnose.out" 2>&1
check "diagnose exits 0" test $? -eq 0
check "diagnose shows the allow-list" grep -qE '^  open to +198\.51\.100\.0/24$' "$work/diagnose.out"
user ferrowick install --non-interactive --profile default --domain app.example.test \
  --allow-from 192.0.2.0/24,198.51.100.0/24 > "$work/widened.out" 2>&1
check "the install that adds the client's network exits 0" test $? -eq 0
check "it replaces no load balancer" test "$(lbs)" = "$grouped"
check "the outside client is served again" until_ok 30 answered app.example.test

group=$(setting default gatewayGroupName)
must "the profile records the gateway's group" test $? -eq 0 -a -n "$group"
instances() { aws "sorted(i['InstanceId'] for i in asg.describe_auto_scaling_groups(AutoScalingGroupNames=['$group'])['AutoScalingGroups'][0]['Instances'])"; }
desired() { aws "asg.describe_auto_scaling_groups(AutoScalingGroupNames=['$group'])['AutoScalingGroups'][0]['DesiredCapacity']"; }
# The image the stack's launch template names, resolved or not.
stack_image() { aws "next(p.get('ResolvedValue', p['ParameterValue']) for p in cfn.describe_stacks(StackName='$stack')['Stacks'][0]['Parameters'] if p['ParameterKey'] == 'GatewayImageId')"; }

# ---- The gateway replaced under load -------------------------------------------------------------
# Four outside connections ask the hostname again and again while the gateway
# instance is terminated; the group launches another, which claims the
# Elastic IP and the key, and the workstation's tunnel shakes hands with it
# again on its own: nothing is run on the workstation.
victim=$(instances | tr -d "[]' ")
must "the group's instance is read" test $? -eq 0 -a -n "$victim"
conf_before=$(ws sha256sum /etc/wireguard/wg0.conf)
must "the workstation's tunnel configuration is read" test $? -eq 0
events=$work/load.events
outside python3 "$ROOT/tests/cloud/load_client.py" https://app.example.test/ 4 240 "$events" "$work/load.stop" \
  > "$work/load.out" 2>&1 &
load=$!
answers() { [ -f "$events" ] && [ "$(grep -c ' ok$' "$events")" -ge 20 ]; }
must "the load is answered before the termination" until_ok 30 answers
t_term=$(date +%s.%N)
aws "ec2.terminate_instances(InstanceIds=['$victim'])['TerminatingInstances'][0]['InstanceId']" > /dev/null
must "the gateway instance is terminated through EC2" test $? -eq 0
replacement() { aws "[i['InstanceId'] for i in asg.describe_auto_scaling_groups(AutoScalingGroupNames=['$group'])['AutoScalingGroups'][0]['Instances'] if i['InstanceId'] != '$victim']"; }
replaced() { local r; r=$(replacement) && [ "$r" != "[]" ]; }
must "the group launches a replacement" until_ok 60 replaced
fresh=$(replacement | tr -d "[]' ")
must "the replacement is read" test $? -eq 0 -a -n "$fresh"
booted() { grep -q "$fresh: boot script ended with status 0" "$world/world.log"; }
must "the replacement boots" until_ok 180 booted
# The first good answer after the first failure that followed the termination.
recovery() { python3 - "$t_term" "$events" <<'PY'
import sys
t_term, events = float(sys.argv[1]), [line.split() for line in open(sys.argv[2])]
first_fail = next((float(e[0]) for e in events if float(e[0]) > t_term and e[1] == "fail"), None)
good = next((float(e[0]) for e in events if first_fail is not None and float(e[0]) > first_fail and e[1] == "ok"), None)
if good is None:
    sys.exit(1)
print(f"{good:.3f}")
PY
}
recovered() { recovery > /dev/null; }
must "the hostname answers again" until_ok 120 recovered
sleep 2  # a few answers more after the recovery
must "the load client is told to stop" touch "$work/load.stop"
wait "$load"
check "the load client ends well" test $? -eq 0
t_good=$(recovery)
must "the first good answer after the termination is read" test $? -eq 0 -a -n "$t_good"
# The boot's start and end, in the machine's time, from the world's log.
read -r world_start factor < "$world/clock"
must "the world's clock is read" test $? -eq 0 -a -n "$world_start" -a -n "$factor"
boot_at() { awk -v id="$fresh:" -v what="$1" -v t0="$world_start" '$3 == id && index($0, what) { printf "%.3f\n", t0 + $2; exit }' "$world/world.log"; }
t_wanted=$(boot_at "wanted by") t_booted=$(boot_at "boot script ended")
must "the replacement's boot is in the world's log" test -n "$t_wanted" -a -n "$t_booted"
figure() { awk "BEGIN { printf \"%.1f\", $1 }"; }
outage=$(figure "$t_good - $t_term") boot=$(figure "$t_booted - $t_wanted") after_boot=$(figure "$t_good - $t_booted")
requests=$(wc -l < "$events") failures=$(grep -c ' fail' "$events")
# The world's timers run $factor times faster than the machine's clock; the
# boot and the engines run at the machine's pace, so the figures are the
# machine's seconds.
when=$(awk "BEGIN { d = $after_boot; printf \"%.1f s %s\", (d < 0 ? -d : d), (d < 0 ? \"before\" : \"after\") }")
echo "replacement under load (world time factor $factor): answered again $outage s after the termination;" \
     "the new instance's boot, from its launch to the boot script's end, took $boot s of it;" \
     "the first good answer came $when the boot script ended; $requests requests on 4 connections, $failures failed"
check "it answers again within 90 s of the new instance's boot" awk "BEGIN { exit !($after_boot <= 90) }"
check "the workstation's tunnel configuration is untouched" test "$(ws sha256sum /etc/wireguard/wg0.conf)" = "$conf_before"
handshake=$(ws wg show wg0 latest-handshakes | awk '{ print $2 }')
check "the tunnel's last handshake is read (wg show wg0 latest-handshakes)" test $? -eq 0 -a -n "$handshake"
check "its tunnel shook hands with the replacement" awk "BEGIN { exit !($handshake > $t_term) }"
check "the replacement holds the Elastic IP" grep -q "$fresh: holds the Elastic IP" "$world/world.log"

# ---- A new Amazon Linux release; an idle gateway; --new-image ------------------------------------
first=$(instances)
must "the group's instance is listed" test $? -eq 0 -a "$first" != "[]"
image=$(stack_image)
must "the stack's image is read" test $? -eq 0 -a -n "$image"
released=$("$ROOT/tools/cloud/fake-aws" release-image "$world/aws")
must "a new Amazon Linux release is published" test $? -eq 0 -a -n "$released"
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/release.out" 2>&1
check "the install after the release exits 0" test $? -eq 0
check "it has no changes to apply" has "$work/release.out" "No changes to apply"
check "it says a newer image is out" has "$work/release.out" "A newer Amazon Linux image, $released, is out"
check "it replaced no instance" test "$(instances)" = "$first"
check "the stack keeps its image" test "$(stack_image)" = "$image"

user ferrowick install --non-interactive --profile default --domain app.example.test --idle-timeout 30 --stage deploy \
  > "$work/idle-timeout.out" 2>&1
must "the deployment stage with an idle timeout exits 0" test $? -eq 0
# What the idle alarm's action does (the alarms are paused in this world).
aws "asg.set_desired_capacity(AutoScalingGroupName='$group', DesiredCapacity=0)" > /dev/null
must "the gateway is stopped as the idle alarm stops it" test $? -eq 0
no_instance() { [ "$(instances)" = "[]" ]; }
must "the group has no instance left" until_ok 30 no_instance
released=$("$ROOT/tools/cloud/fake-aws" release-image "$world/aws")
must "another release is published" test $? -eq 0 -a -n "$released"
user ferrowick install --non-interactive --profile default --domain app.example.test --stage deploy > "$work/idle.out" 2>&1
check "the deployment stage while idle exits 0" test $? -eq 0
check "it has no changes to apply" has "$work/idle.out" "No changes to apply"
check "the group stays at zero" test "$(desired)" = 0
user ferrowick install --non-interactive --profile default --domain app.example.test --stage deploy --new-image \
  > "$work/new-image.out" 2>&1
check "the deployment stage with --new-image while idle exits 0" test $? -eq 0
check "it names the image it moves to" has "$work/new-image.out" "The gateway runs $released now"
check "the stack names the new image" test "$(stack_image)" = "$released"
sleep 2  # the world follows the group once a second
check "the group is still at zero" test "$(desired)" = 0
check "and has no instance" no_instance
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/woken.out" 2>&1
check "the next whole install exits 0 (its check wakes the gateway)" test $? -eq 0
check "the woken gateway runs the new image" test \
  "$(aws "[ec2.describe_instances(InstanceIds=[i])['Reservations'][0]['Instances'][0]['ImageId'] for i in $(instances)]")" \
  = "['$released']"
check "the hostname is answered again" until_ok 60 answered app.example.test

# ---- Removing what is not there; interfaces that are not ours ----------------------------------
before=$(client parameter "/$stack/wireguard/peers")
must "the peer list reads" test $? -eq 0
for value in 10.100.0.77 not-an-ip xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=; do
  user ferrowick peers --remove "$value" > "$work/remove.out" 2>&1
  check "peers --remove $value fails" test $? -eq 1
  check "and does not claim to have removed it" lacks "$work/remove.out" "Removed"
done
after=$(client parameter "/$stack/wireguard/peers")
check "the peer list reads again" test $? -eq 0
check "the peer list is unchanged" test "$before" = "$after"
for sub in down status; do
  ws ferrowick tunnel "$sub" lo > "$work/tunnel-$sub.out" 2>&1
  check "tunnel $sub lo fails as root" test $? -eq 1
  check "and says lo is not ours" has "$work/tunnel-$sub.out" "lo is not a WireGuard interface of ferrowick"
done
check "lo is still up" ws sh -c 'ip -o link show lo | grep -q "UP"'

# ---- A new hostname ------------------------------------------------------------------------------------
# Someone points a name of their own at the same load balancer.
aws "r53.change_resource_record_sets(HostedZoneId='$zone', ChangeBatch={'Changes': [{'Action': 'UPSERT',
  'ResourceRecordSet': {'Name': 'hand.example.test', 'Type': 'A', 'AliasTarget': {'HostedZoneId': '$lbzone',
  'DNSName': '$lb', 'EvaluateTargetHealth': False}}}]})['ChangeInfo']['Status']" > /dev/null
must "a hand-made alias to the load balancer exists" test $? -eq 0
user ferrowick install --non-interactive --profile default --domain other.example.test > "$work/install2.out" 2>&1
check "the install with a new hostname exits 0" test $? -eq 0
check "it verifies HTTPS to the new name" has "$work/install2.out" "https://other.example.test/hc returns 200"
check "the new name is answered from outside" until_ok 60 answered other.example.test
check "it says the old name no longer points at the deployment" \
  has "$work/install2.out" "app.example.test, the hostname this deployment served before, no longer points at it"
check "the profile records the new name" test "$(setting default domainName)" = other.example.test
check "the new name has its alias" test "$(alias_records "$zone" other.example.test)" = 1
check "the old name's alias is gone" test "$(alias_records "$zone" app.example.test)" = 0
check "the hand-made alias stays" test "$(alias_records "$zone" hand.example.test)" = 1

# ---- Uninstalling in two steps ---------------------------------------------------------------------
check "the subnet's route is in the VPC's route tables" test "$(routes_to 10.100.0.0/24)" -ge 1
user ferrowick uninstall --non-interactive > "$work/uninstall1.out" 2>&1
must "uninstalling the profile exits 0" test $? -eq 0
check "the stack stays" stack_present "$stack"
user ferrowick uninstall --non-interactive --delete-stack --stack "$stack" > "$work/uninstall2.out" 2>&1
must "deleting the stack by name with the profile gone exits 0" test $? -eq 0
check "it removes the name's record" has "$work/uninstall2.out" "DNS record for other.example.test removed"
check "it says the stack is deleted" has "$work/uninstall2.out" "Stack deleted"
check "the stack is deleted" stack_gone "$stack"
check "the new name's alias is gone" test "$(alias_records "$zone" other.example.test)" = 0
check "the old name's alias is gone" test "$(alias_records "$zone" app.example.test)" = 0
check "the hand-made alias stays" test "$(alias_records "$zone" hand.example.test)" = 1
check "the gateway's route for its subnet is gone" test "$(routes_to 10.100.0.0/24)" = 0
user ferrowick uninstall --non-interactive --delete-stack --stack "$stack" > "$work/uninstall3.out" 2>&1
check "a third uninstall exits 0" test $? -eq 0
# (The sudoers rule is removed through sudo again: the user may not look into
# /etc/sudoers.d to see that it is gone.)
for line in "Stack $stack was already gone" "Profile default was already gone" "App configuration was already gone"; do
  check "it says: $line" has "$work/uninstall3.out" "$line"
done
for line in "Stack deleted" "Profile default removed" "App configuration removed" "Uninstalled."; do
  check "it does not say: $line" lacks "$work/uninstall3.out" "$line"
done
check "it ends saying nothing was left" has "$work/uninstall3.out" "✓ Nothing was left to uninstall."

# ---- The same subnet again -------------------------------------------------------------------------------
ws install -d -m 0755 /opt/ferrowick
must "the app's place is back (the last uninstall emptied it)" test $? -eq 0
user ferrowick install --non-interactive --profile default --domain app.example.test --stack ferrowick-again \
  > "$work/install3.out" 2>&1
check "a fresh install on the same tunnel subnet exits 0" test $? -eq 0
check "it is not refused as routed" lacks "$work/install3.out" "is already routed"

prefix=$(cat "$world/prefix")
must "the world's name prefix is read" test $? -eq 0 -a -n "$prefix"
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left (ip netns list)" bash -c 'names=$(ip netns list) && ! grep -q "^$1-" <<<"$names"' _ "$prefix"

tally
