#!/usr/bin/env bash
# Least privilege shown in the local cloud: the fake AWS checks every request
# against the caller's IAM identity policies (by action; see
# tools/cloud/fake_aws_patches.py for what it leaves unchecked). The deploy identity
# stack (infra/deploy-role.yaml) is deployed with the account's bootstrap key;
# the workstation's user runs the whole `ferrowick install --non-interactive`
# with the installing user's key alone, in its AWS profile, and an outside
# client's HTTPS request is answered; CloudFormation builds the gateway stack
# with the identity's service role, whose rights the fake AWS checks for each
# resource. Then, with the key the install stored for "ferrowick-app" as the
# profile's key: `ferrowick wake` for the profile through the wake role, and
# creating or deleting a stack refused; what either key can still build
# through the service role, and what it cannot. Last, `ferrowick uninstall
# --delete-stack` with the installing user's key, the stack deleted through
# the role. Needs root; exits 77 (skipped) otherwise.
#
#   least_privilege_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: least_privilege_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

show_logs() {
  echo "--- world.log"; tail -n 30 "$world/world.log" 2>/dev/null
  echo "--- fake AWS refusals"; grep 'fake-aws auth: .* refused' "$world/aws/log" 2>/dev/null | tail -n 10
  echo "--- fake AWS errors"; grep -B2 -A25 Traceback "$world/aws/log" 2>/dev/null | tail -n 40
  for f in "$work"/*.out; do [[ -f $f ]] && { echo "--- $f"; tail -n 25 "$f"; }; done
}


FAKE_CLOUD_AUTH=1 start_world "the world starts with request authentication on"
identity() { python3 "$ROOT/tests/cloud/identity_client.py" "$@"; }
# as KEYFILE ACTION [ARG...]: the status of one request made with that key.
as() { identity try "$@" >> "$work/requests.out" 2>&1; echo $?; }
fetch() { outside curl -sS --max-time 10 https://app.example.test/; }
store=$world/ws/users/dev/.local/share/ferrowick/profiles/default
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$store/settings.json" "$1"; }
# use_key FILE: the key in FILE becomes dev's AWS profile "default", through
# standard input: no secret in an argument list.
use_key() { user sh -c 'umask 077; cat > "$HOME/.aws/credentials"' < "$1"; }

# ---- The fake AWS checks -------------------------------------------------------------------
printf '[default]\naws_access_key_id = AKIAFAKECLOUDNOBODY1\naws_secret_access_key = fake/secret/of/nobody\n' > "$work/nobody.key"
must "a key IAM does not know is refused" test "$(as "$work/nobody.key" describe-vpcs)" = 4
must "the world's own calls still go through" grep -q "authentication on" "$world/world.log"

# ---- The identity stack, with the account's bootstrap key -----------------------------------
# Publishing under app.example.test only: the zone's other names are outside.
identity deploy "$ROOT/infra/deploy-role.yaml" ferrowick-deploy-role PublishDomains=app.example.test > "$work/identity.out" 2>&1
must "the deploy identity stack is created" test $? -eq 0
installer=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["InstallerUserName"])' "$work/identity.out")
must "it names the installing user" test -n "$installer"
identity access-key "$installer" "$work/installer.key"
must "an access key is made for the installing user" test $? -eq 0
use_key "$work/installer.key"
must "the installing user's key is dev's AWS profile, and the only key dev has" test $? -eq 0

# ---- The whole install, with the installing user's key alone -----------------------------------
put_program_on_workstation
user ferrowick install --non-interactive --profile default --domain app.example.test > "$work/install.out" 2>&1
must "the install with the installing user's key exits 0" test $? -eq 0
for leg in "Tunnel is up" "Load balancer target is healthy" "https://app.example.test/hc returns 200" "Installed."; do
  check "the install reports: $leg" has "$work/install.out" "$leg"
done
check "curl https://app.example.test/ from outside is answered by the workstation's service" \
  test "$(fetch)" = "hello from the workstation"
check "the profile records the installing user and ferrowick-app as the wake role's principals" \
  test "$(setting appPrincipalArn)" = "arn:aws:iam::123456789012:user/$installer arn:aws:iam::123456789012:user/ferrowick-app"
stack=$(setting stackName)
must "the profile records the stack" test -n "$stack"
boundaries=$(identity role-boundaries "$stack")
check "the stack made its two roles" test "$(echo "$boundaries" | wc -l)" = 2
check "both carry the deploy identity's boundary" \
  test "$(echo "$boundaries" | grep -c ' arn:aws:iam::123456789012:policy/ferrowick-gateway-boundary$')" = 2
check "the install was refused nothing on the way" lacks "$work/install.out" "not authorized"
check "the install says the deploy identity's role builds the stack" \
  has "$work/install.out" "CloudFormation builds the stack with the deploy identity's role ferrowick-cloudformation"
decisions=$world/aws/log
check "the fake AWS checked the installing user's change set against its policies" \
  grep -q "fake-aws auth: arn:aws:iam::123456789012:user/$installer cloudformation:ExecuteChangeSet .* allowed" "$decisions"
check "and refused the installing user nothing" fails grep -q "user/$installer .* refused" "$decisions"
service=arn:aws:iam::123456789012:role/ferrowick-cloudformation
check "the installing user handed the service role to CloudFormation" \
  grep -q "fake-aws auth: arn:aws:iam::123456789012:user/$installer iam:PassRole $service allowed" "$decisions"
check "the service role, not the user, created the gateway's roles (with the boundary)" \
  grep -q "fake-aws auth: arn:aws:sts::123456789012:assumed-role/ferrowick-cloudformation/AWSCloudFormation iam:CreateRole GatewayRole allowed (CloudFormation)" "$decisions"
check "and every other resource of the stack" \
  fails grep -q "assumed-role/ferrowick-cloudformation/AWSCloudFormation .* refused (CloudFormation)" "$decisions"
# Minting the machine's key and the wake role's trust share one answer.
check "the install asked IAM about the application user once" \
  test "$(grep -c "fake-aws auth: arn:aws:iam::123456789012:user/$installer iam:GetUser " "$decisions")" = 1

# ---- The application's key ------------------------------------------------------------------
secrets=$world/ws/users/dev/.local/share/ferrowick/secrets
stored=$(find "$secrets" -type f 2>/dev/null | head -n 1)
must "the install stored a ferrowick-app key for the machine" test -n "$stored"
python3 -c '
import sys
key_id, _, secret = open(sys.argv[1]).read().strip().partition(":")
print(f"[default]\naws_access_key_id = {key_id}\naws_secret_access_key = {secret}")' "$stored" > "$work/app.key"
must "the stored key is a key pair" test $? -eq 0
use_key "$work/app.key"
must "ferrowick-app's key is dev's AWS profile now" test $? -eq 0

# The wake role trusts the identity that deployed the stack (the installing
# user) and ferrowick-app, whose key later runs on this machine use: the wake
# assumes the role as ferrowick-app and asks the group through the role.
# The gateway is stopped first (with the account's own key), so the wake has
# something to do.
group=$(setting gatewayGroupName)
must "the profile records its gateway group" test -n "$group"
first=$(client instances "$group")
must "one gateway serves the group" test -n "$first"
client desired "$group" 0
must "the group is asked for no gateway" test $? -eq 0
check "the gateway stops" until_ok 120 grep -q "$first: terminated" "$world/world.log"
check "HTTPS fails while the gateway is off" fails fetch
user ferrowick wake --vpn-profile default --wait 5m > "$work/wake.out" 2>&1
wake=$?
echo "measure: ferrowick wake with ferrowick-app's key exited $wake: $(tail -n 1 "$work/wake.out")"
check "ferrowick wake with ferrowick-app's key exits 0" test $wake -eq 0
check "ferrowick-app assumed the wake role (the fake AWS checked the role's trust)" \
  grep -qE "fake-aws auth: arn:aws:iam::123456789012:user/ferrowick-app sts:AssumeRole arn:aws:iam::123456789012:role/$stack-WakeRole[^ ]* allowed" "$decisions"
check "and the role's session raised the group's desired capacity" \
  grep -qE "fake-aws auth: arn:aws:sts::123456789012:assumed-role/$stack-WakeRole[^/]*/ferrowick-wake autoscaling:SetDesiredCapacity .* allowed" "$decisions"
replaced() { local now; now=$(client instances "$group"); [[ -n $now && $now != "$first" ]]; }
check "a new gateway serves the group" until_ok 60 replaced
answered() { test "$(fetch)" = "hello from the workstation"; }
check "HTTPS is answered again through it" until_ok 300 answered

# With the installing user's key, which the wake role trusts, the same wake works.
use_key "$work/installer.key"
must "the installing user's key is dev's AWS profile again" test $? -eq 0
user ferrowick wake --vpn-profile default --wait 2m > "$work/wake-installer.out" 2>&1
check "ferrowick wake with the installing user's key exits 0" test $? -eq 0
check "HTTPS is still answered" test "$(fetch)" = "hello from the workstation"

# A deployment under a name outside the identity's domains stops at its
# certificate's validation record, which the service role may not write, and
# says how to add the domain.
user ferrowick install --non-interactive --profile default --vpn-profile other --stack ferrowick-other \
  --vpn-cidr 10.101.0.0/24 --client-ip 10.101.0.2 --gateway-ip 10.101.0.1 --interface wg7 --domain www.example.test \
  > "$work/install-outside.out" 2>&1
check "an install for www.example.test fails" test $? -ne 0
check "the service role was refused the validation record" \
  has "$work/install-outside.out" "is not authorized to perform: route53:ChangeResourceRecordSets"
check "and the installer says to add the domain to the identity stack" \
  has "$work/install-outside.out" "update the identity stack's PublishDomains parameter with the domain of www.example.test"

# Either user may still make a stack under the prefix through a change set,
# as every install does (infra/deploy-role.yaml says what that allows).
check "ferrowick-app may not create a stack outside a change set" test "$(as "$work/app.key" create-stack ferrowick-extra)" = 3
check "ferrowick-app may not delete the gateway stack" test "$(as "$work/app.key" delete-stack "$stack")" = 3
check "ferrowick-app may not delete the identity stack" test "$(as "$work/app.key" delete-stack ferrowick-deploy-role)" = 3
check "the gateway stack is still there" test "$(identity stack-status "$stack")" = CREATE_COMPLETE
check "so is the identity stack" test "$(identity stack-status ferrowick-deploy-role)" = CREATE_COMPLETE
check "nor may the installing user create a stack outside a change set" \
  test "$(as "$work/installer.key" create-stack ferrowick-extra)" = 3
check "ferrowick-app's key reads the account (a call its policy allows)" test "$(as "$work/app.key" describe-vpcs)" = 0

# With the service role only, and only what the role may build: a stolen key
# makes no user and no role without the boundary, even through a stack.
check "ferrowick-app may not create a change set without the service role" \
  test "$(as "$work/app.key" change-set ferrowick-extra)" = 3
check "nor with a role of its choosing" \
  test "$(as "$work/app.key" change-set ferrowick-extra "arn:aws:iam::123456789012:role/$stack-WakeRole")" = 3
check "ferrowick-app may point a name under the identity's domains" \
  test "$(as "$work/app.key" point example.test probe.app.example.test)" = 0
check "but not another name of the zone" \
  test "$(as "$work/app.key" point example.test www.example.test)" = 3
check "nor one that only ends like the domain" \
  test "$(as "$work/app.key" point example.test probe.notapp.example.test)" = 3
build() { identity build "$@" >> "$work/requests.out" 2>&1; echo $?; }
check "ferrowick-app may build what the service role may (a topic under the prefix)" \
  test "$(build "$work/app.key" ferrowick-extra-topic "$service" topic)" = 0
check "but no IAM user, even through the service role" \
  test "$(build "$work/app.key" ferrowick-extra-user "$service" user)" = 5
check "and no role without the boundary" \
  test "$(build "$work/installer.key" ferrowick-extra-role "$service" role)" = 5
check "CloudFormation gave the service role's refusal as the reason" \
  grep -q "assumed-role/ferrowick-cloudformation/AWSCloudFormation is not authorized to perform: iam:CreateUser" "$work/requests.out"

# What the fake AWS evaluated for each user of the deploy identity (for the notes).
grep -oE 'fake-aws auth: arn:aws:(iam|sts)::[0-9]*:(user/ferrowick-[a-z]*|assumed-role/ferrowick-[^ ]*) [^ ]* .* [a-z]*$' "$decisions" |
  awk '{ sub(".*:(user|assumed-role)/", "", $3); sub("/.*", "", $3); print "measure: evaluated:", $3, $4, $NF }' | sort -u

# ---- Uninstall with the installing user's key, the stack deleted through the service role -------------------
use_key "$work/installer.key"
must "the installing user's key is dev's AWS profile for the uninstall" test $? -eq 0
before_uninstall=$(wc -l < "$decisions")
user ferrowick uninstall --non-interactive --delete-stack > "$work/uninstall.out" 2>&1
check "ferrowick uninstall --delete-stack with the installing user's key exits 0" test $? -eq 0
check "it deletes the stack" has "$work/uninstall.out" "Stack deleted"
check "the stack is gone" test "$(identity stack-status "$stack")" = ValidationError
tail -n +"$((before_uninstall + 1))" "$decisions" > "$work/uninstall-decisions.out"
must "the fake AWS's decisions during the uninstall are read" test $? -eq 0
check "the deletion handed CloudFormation the service role" \
  grep -q "fake-aws auth: arn:aws:iam::123456789012:user/$installer iam:PassRole $service allowed" "$work/uninstall-decisions.out"
check "the uninstall was refused nothing" fails grep -q "user/$installer .* refused" "$work/uninstall-decisions.out"

# ---- Teardown -------------------------------------------------------------------------------------------
prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
