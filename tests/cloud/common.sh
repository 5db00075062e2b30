# What the local-cloud suites share: the checks, their tally, and the hosts of
# a world at $world. Sourced after FERROWICK is set; a suite may define its
# own show_logs (what to print when a check it depends on fails) after this,
# and ends with `tally`. Exits 77 (skipped) unless run as root.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CLOUD=$ROOT/tools/cloud/fake-cloud
# The workstation has a /tmp of its own: the program under test stays in view.
export FAKE_CLOUD_SHARE=$(dirname "$FERROWICK")
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for the local cloud"; exit 77; }

# shellcheck source=tests/support/checks.sh
. "$ROOT/tests/support/checks.sh"
# Questions to the world's AWS, asked as the suite's client: aws EXPR prints
# the Python expression's value (clients ec2, iam, r53, ssm, cfn, asg).
aws() { python3 -c '
import boto3, json, sys
ec2, iam, r53, ssm, cfn, asg, kms = (boto3.client(s) for s in ("ec2", "iam", "route53", "ssm", "cloudformation", "autoscaling", "kms"))
print(eval(sys.argv[1]))' "$1"; }
alias_records() {  # alias_records ZONE NAME: how many A records the zone holds for the name
  aws "len([r for r in r53.list_resource_record_sets(HostedZoneId='$1')['ResourceRecordSets'] if r['Name'] == '$2.' and r['Type'] == 'A'])"
}
# routes_to CIDR: how many routes of the account's tables lead into CIDR.
routes_to() { aws "sum(1 for t in ec2.describe_route_tables()['RouteTables'] for r in t['Routes'] if r.get('DestinationCidrBlock') == '$1')"; }
# stack_gone NAME: whether the stack is deleted or was never there.
stack_gone() {
  python3 -c '
import boto3, sys
try:
    stacks = boto3.client("cloudformation").describe_stacks(StackName=sys.argv[1])["Stacks"]
except boto3.client("cloudformation").exceptions.ClientError as e:
    sys.exit(0 if "does not exist" in str(e) else 1)
sys.exit(0 if all(s["StackStatus"] == "DELETE_COMPLETE" for s in stacks) else 1)' "$1"
}
# stack_present NAME: whether the stack is there and not deleted; a question
# AWS could not answer is no answer.
stack_present() {
  python3 -c '
import boto3, sys
cfn = boto3.client("cloudformation")
try:
    stacks = cfn.describe_stacks(StackName=sys.argv[1])["Stacks"]
except cfn.exceptions.ClientError as e:
    if "does not exist" not in str(e):
        raise
    sys.exit(1)
sys.exit(0 if any(s["StackStatus"] != "DELETE_COMPLETE" for s in stacks) else 1)' "$1"
}

# What a failed check shows unless the suite says otherwise: the world's log
# and the tail of each command's saved output.
show_logs() {
  echo "--- world.log"; tail -n 30 "$world/world.log" 2>/dev/null
  for f in "$work"/*.out; do [[ -f $f ]] && { echo "--- $f"; tail -n 25 "$f"; }; done
}
# must DESCRIPTION COMMAND...: a check that the rest of the suite depends on.
must() {
  check "$@" && return 0
  show_logs
  stopped_here
}
has() { grep -qF -- "$2" "$1"; }      # has FILE TEXT
lacks() { ! grep -qF -- "$2" "$1"; }  # lacks FILE TEXT
# until_ok SECONDS COMMAND...: retries COMMAND every second until it succeeds.
until_ok() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do [[ $(date +%s) -lt $end ]] || return 1; sleep 1; done
}
tally() {
  [[ $failed -eq 0 ]] || show_logs
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}

# The suite's scratch directory $work, with the world's place $world in it.
# Both go when the suite exits, however it exits, after the suite's own
# on_exit when it defines one.
work=$(mktemp -d -t "$(basename "$0" .sh)-XXXXXX") || { echo "cannot make a scratch directory"; exit 1; }
world=$work/world
trap 'declare -F on_exit >/dev/null && on_exit; [[ -d $world ]] && "$CLOUD" stop "$world" >/dev/null 2>&1; rm -rf "$work"' EXIT

# start_world [DESCRIPTION]: the world in $world, with the FAKE_CLOUD_*
# settings the suite has exported, and its settings for clients loaded.
start_world() {
  "$CLOUD" start "$world" >/dev/null
  must "${1:-the world starts}" test $? -eq 0
  set -a; . "$world/env"; local loaded=$?; set +a
  must "the world's client settings ($world/env) load" test $loaded -eq 0
}

# The world's hosts and the fake AWS's stack client.
client() { python3 "$ROOT/tests/cloud/stack_client.py" "$@"; }
ws() { "$CLOUD" exec "$world" ws "$@"; }
user() { "$CLOUD" exec "$world" user "$@"; }
outside() { "$CLOUD" exec "$world" client "$@"; }

# The program and its engine on the workstation, as the README puts them on a
# machine; an empty app place stands in for the menu bar app, which the
# workstation has no desktop to show.
put_program_on_workstation() {
  local engine
  engine=$(command -v wireguard-go) || { echo "wireguard-go is missing (make deps)"; exit 1; }
  ws sh -euc 'install -D -m 0755 "$1" /usr/local/bin/ferrowick
              install -D -m 0755 "$2" /usr/local/lib/ferrowick/wireguard-go
              install -d -m 0755 /opt/ferrowick' sh "$FERROWICK" "$engine"
  must "the program is on the workstation" test $? -eq 0
}
