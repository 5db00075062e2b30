#!/usr/bin/env bash
# The installer's other roads, end to end in the local cloud:
# - interactive, through a pseudo-terminal, for a user without an AWS profile:
#   the typed secret is never echoed, and answering n at "Proceed?" stops with
#   "Cancelled." before any AWS resource exists;
# - the three-stage form the setup window uses (deploy as the user in event
#   mode, root through sudo, finish in event mode with the login item), whose
#   deployment stage writes nothing but event lines, the result last, and
#   which ends in the same working state; the deployment stage's AWS requests
#   and CPU time are measured on the way;
# - each verification leg broken on purpose, stopping with its own message:
#   no sudoers rule, a gateway without the peer, the service not listening, the
#   public health path answering 503.
# Needs root; exits 77 (skipped) otherwise.
#
#   install_stages_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: install_stages_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

export FAKE_CLOUD_TIME_FACTOR=10
start_world
answered() { [ "$(outside curl -sS --max-time 10 https://app.example.test/ 2>/dev/null)" = "hello from the workstation" ]; }
home=$world/ws/users/dev
STACK=ferrowick-123456789012-eu-west-1

put_program_on_workstation

# ---- Interactive, for a user with no AWS profile yet: n at "Proceed?" -----------------------------
mv "$home/.aws" "$work/aws-aside"
must "the user's AWS profile is put aside" test $? -eq 0
SECRET=typed/Secret/never/echoed/7Hq2
python3 "$ROOT/tests/cloud/pty_driver.py" "$work/pty.out" 120 \
  "Name for the new profile=" "AWS access key id=AKIATYPEDBYTHEUSER01" "AWS secret access key (hidden)=$SECRET" \
  "Region=eu-west-1" "Proceed?=n" -- "$CLOUD" exec "$world" user ferrowick install --domain app.example.test
status=$?
check "answering n stops the run with status 1" test "$status" -eq 1
check "it was asked for the secret" has "$work/pty.out" "AWS secret access key (hidden)"
check "the typed secret never appeared on the terminal" lacks "$work/pty.out" "$SECRET"
check "the summary came before the question" has "$work/pty.out" "About to deploy:"
check "the run says Cancelled." has "$work/pty.out" "Cancelled."
check "no stack exists" fails client stack-status "$STACK" 2>/dev/null
check "no IAM user, role or parameter exists" python3 -c '
import boto3
assert boto3.client("iam").list_users()["Users"] == []
assert [r["RoleName"] for r in boto3.client("iam").list_roles()["Roles"] if "ferrowick" in r["RoleName"].lower()] == []
assert boto3.client("ssm").describe_parameters()["Parameters"] == []'
check "no key was generated" test ! -e "$world/ws/tmp/ferrowick-staging"
check "the typed key went to the new profile only" grep -qF "$SECRET" "$home/.aws/credentials"
check "which only its owner reads" test "$(stat -c %a "$home/.aws/credentials")" = 600
rm -rf "$home/.aws" && mv "$work/aws-aside" "$home/.aws"
must "the user's AWS profile is back" test $? -eq 0

# ---- The three stages of the setup window -----------------------------------------------------------------
F=/tmp/ferrowick-setup.json
port=${AWS_ENDPOINT_URL##*:}
# Every AWS request of the deployment stage passes through a counting proxy.
ws python3 "$ROOT/tests/cloud/counting_proxy.py" 18080 "http://127.0.0.1:$port" /var/tmp/aws-requests.log &
proxy=$!
until_ok 10 ws python3 -c 'import socket; socket.create_connection(("127.0.0.1", 18080), 1)' 2>/dev/null
must "the counting proxy listens" test $? -eq 0
user env AWS_ENDPOINT_URL=http://127.0.0.1:18080 python3 -c '
import resource, subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
r = resource.getrusage(resource.RUSAGE_CHILDREN)
sys.stderr.write(f"cpu {r.ru_utime:.2f} {r.ru_stime:.2f}\n")
sys.exit(status)' ferrowick install --stage deploy --json --non-interactive --settings "$F" \
  --profile default --domain app.example.test > "$work/deploy.out" 2> "$work/deploy.err"
check "the deployment stage exits 0" test $? -eq 0
kill "$proxy" 2>/dev/null; wait "$proxy" 2>/dev/null
check "its standard output is event lines only, the result event last, with every key filled" python3 -c '
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "no final newline"
events = [json.loads(line) for line in lines[:-1]]
for e in events[:-1]:
    assert list(e) == ["kind", "message"] and e["kind"] in ("step", "done", "info", "warn"), e
last = events[-1]
assert list(last) == ["data", "kind"] and last["kind"] == "result", last
keys = ["endpoint", "interface", "profile", "region", "serverPublicKey", "serviceUrl", "stackName", "vpnProfile", "wakeRoleArn"]
assert list(last["data"]) == keys, list(last["data"])
assert all(last["data"][k] for k in keys), last["data"]
assert last["data"]["serviceUrl"] == "https://app.example.test", last["data"]
' "$work/deploy.out"
dev_uid=$(awk -F: '$1 == "dev" { print $3 }' "$world/ws/passwd")
check "the carried settings are the user's, mode 0600" test "$(stat -c '%a %u' "$world/ws/tmp/ferrowick-setup.json")" = "600 $dev_uid"
check "the generated key is staged for the root stage" test "$(stat -c '%a %u' "$world/ws/tmp/ferrowick-staging/default/client.key")" = "600 $dev_uid"
check "no root file is written yet" fails ws test -e /etc/wireguard/wg0.conf
requests=$(grep -c . "$world/ws/var/tmp/aws-requests.log")
cpu=$(sed -n 's/^cpu //p' "$work/deploy.err")

user sudo ferrowick install --stage root --settings "$F" > "$work/root.out" 2>&1
check "the root stage through sudo exits 0" test $? -eq 0
check "it reports the files written" has "$work/root.out" "Tunnel configuration and sudoers rule written"
check "the staged key is gone" test ! -e "$world/ws/tmp/ferrowick-staging/default/client.key"
check "the sudoers rule names the user, not root" ws grep -q '^dev ' /etc/sudoers.d/ferrowick

user ferrowick install --stage finish --json --non-interactive --login-item --settings "$F" > "$work/finish.out" 2>&1
check "the finish stage exits 0" test $? -eq 0
check "it passed every verification leg, in events" python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8").read().splitlines()]
done = [e["message"] for e in events if e["kind"] == "done"]
for want in ("Tunnel is up", "Gateway 10.100.0.1 answers", "Load balancer target is healthy",
             "https://app.example.test/hc returns 200", "Registered", "Installed"):
    assert want in done, (want, done)
assert done[-1] == "Installed", done
' "$work/finish.out"
check "the login item is an XDG autostart entry" grep -qx "Exec=/opt/ferrowick/Ferrowick" "$home/.config/autostart/ferrowick.desktop"
check "HTTPS from outside reaches the workstation's service" answered
user ferrowick peers > "$work/peers.out" 2>&1
check "ferrowick peers lists this machine once" test $? -eq 0 -a "$(grep -c '^10\.100\.0\.2 ' "$work/peers.out")" = 1

# ---- Each verification leg broken on purpose ------------------------------------------------------
finish() { user ferrowick install --stage finish --non-interactive --settings "$F" > "$work/$1.out" 2>&1; }
leg_fails() {  # leg_fails NAME MESSAGE: the finish stage stops with status 1 and MESSAGE
  finish "$1"
  local status=$?
  check "$1: the finish stage exits 1" test "$status" -eq 1
  check "$1: it says: $2" has "$work/$1.out" "$2"
}

# No sudoers rule: the helper cannot be run without a password, and the user
# cannot raise the tunnel directly.
ws sh -euc '/usr/local/bin/ferrowick tunnel down wg0 >/dev/null
            mv /etc/sudoers.d/ferrowick /etc/sudoers.d/desktop-admin /root/'
must "the tunnel is down and the sudoers rules put aside" test $? -eq 0
leg_fails no-sudoers-rule "The tunnel would not come up:"
check "no-sudoers-rule: it gives sudo's reason" has "$work/no-sudoers-rule.out" "sudo"
ws mv /root/ferrowick /root/desktop-admin /etc/sudoers.d/
must "the sudoers rules are back" test $? -eq 0

# A gateway without the peer.
user ferrowick peers --remove 10.100.0.2 > "$work/remove.out" 2>&1
must "ferrowick peers --remove exits 0" test $? -eq 0
ws /usr/local/bin/ferrowick tunnel up wg0 > /dev/null
must "the tunnel is up" test $? -eq 0
check "the gateway drops the peer" until_ok 60 fails ws ping -c 1 -W 1 10.100.0.1 >/dev/null
leg_fails gateway-without-peer "The gateway at 10.100.0.1 did not answer. Its peer list is /$STACK/wireguard/peers."
user ferrowick install --stage deploy --json --non-interactive --settings "$F" > "$work/redeploy.out" 2>&1
must "the deployment stage registers the machine again" test $? -eq 0
must "the gateway takes it back" until_ok 60 ws ping -c 1 -W 1 10.100.0.1 > /dev/null

# The service not listening: connections to its port are refused.
ws sh -euc 'nft add table inet e2e
            nft add chain inet e2e input "{ type filter hook input priority 0; }"
            nft add rule inet e2e input tcp dport 3000 reject with tcp reset'
must "the service's port refuses connections" test $? -eq 0
tg=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["targetGroupArn"])' "$world/ws/tmp/ferrowick-setup.json")
unhealthy() { [ "$(client health "$tg" 10.100.0.2)" = unhealthy ]; }
check "the load balancer sees the target unhealthy" until_ok 90 unhealthy
# The state is the health phrase: the state and the load balancer's reason.
leg_fails service-not-listening 'The load balancer still reports this machine as "unhealthy ('
check "service-not-listening: it names the port to listen on" has "$work/service-not-listening.out" \
  "Check that the service is listening on 0.0.0.0:3000."
ws nft delete table inet e2e
must "the service's port is open again" test $? -eq 0

# The public health path answering 503 (the service's virtual host for the
# public name is down; the load balancer's own checks still get 200).
echo "503 app.example.test" > "$world/ws/status"
leg_fails health-path-503 "https://app.example.test/hc returned 503."
rm -f "$world/ws/status"

echo "measure: the deployment stage made $requests AWS requests; its CPU time (user, system): ${cpu:-unknown} s"
sort "$world/ws/var/tmp/aws-requests.log" | uniq -c | sort -rn | head -n 40 | sed 's/^/measure:   /'
prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
