#!/usr/bin/env bash
# Every command that calls AWS, with a share of its requests faulted on the
# way (tests/cloud/fault_proxy.py between the workstation and the fake AWS:
# throttling errors, 500 and 503, connections reset before a request reaches
# AWS and after AWS acted on it, and, in the long form, answers held past the
# client's time limit). Each command either completes or stops with a message
# naming the AWS call that failed ("operation error SERVICE: OPERATION"); a
# command that stopped is run again with the faults off and must then
# converge. The faults are drawn from a seeded generator, so a run meets the
# same faults again.
#
# The short form (CTest cloud.aws_faults): install, peers, a second install and
# uninstall --delete-stack, without held answers. The long form (`make
# aws-faults`) adds `wake --wait` and a supervisor pass that wakes the
# gateway, with every kind of fault. Both print how many requests were
# retried and the worst time a retried call added. Needs root; exits 77
# (skipped) otherwise.
#
#   aws_faults_test.sh PATH/TO/ferrowick [short|long]
#   environment: FAULT_RATE (0.1), FAULT_SEED (7)
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: aws_faults_test.sh PATH/TO/ferrowick [short|long]}")
FORM=${2:-short}
[[ $FORM == short || $FORM == long ]] || { echo "the form is short or long, not $FORM"; exit 2; }
. "$(dirname "$0")/common.sh"

RATE=${FAULT_RATE:-0.1}
SEED=${FAULT_SEED:-7}
KINDS=throttle,500,503,reset,lost
[[ $FORM == long ]] && KINDS=$KINDS,slow

export FAKE_CLOUD_TIME_FACTOR=10
start_world
touch "$world/alarms-paused"
home=$world/ws/users/dev
store=$home/.local/share/ferrowick/profiles/default
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$store/settings.json" "$1"; }
answered() { [ "$(outside curl -sS --max-time 10 https://app.example.test/ 2>/dev/null)" = "hello from the workstation" ]; }
STACK=ferrowick-123456789012-eu-west-1
HELPER=/usr/local/libexec/ferrowick/quenby.ferrowick.helper

put_program_on_workstation

# ---- The proxy ------------------------------------------------------------------------------------------
port=${AWS_ENDPOINT_URL##*:}
LOG=/var/tmp/aws-faults.log
ws python3 "$ROOT/tests/cloud/fault_proxy.py" serve 18081 "http://127.0.0.1:$port" "$LOG" \
  --rate "$RATE" --seed "$SEED" --kinds "$KINDS" &
proxy=$!
on_exit() { kill "$proxy" 2>/dev/null; wait "$proxy" 2>/dev/null; }
until_ok 10 ws python3 -c 'import socket; socket.create_connection(("127.0.0.1", 18081), 1)' 2>/dev/null
must "the fault proxy listens" test $? -eq 0
faults() { echo "$1" > "$world/ws$LOG.rate"; }  # faults RATE: from the next request on
PROXIED=(env AWS_ENDPOINT_URL=http://127.0.0.1:18081)

# faulted NAME COMMAND...: runs COMMAND (on the workstation, through the
# proxy) with the faults on; it exits 0, or 1 with a message naming the AWS
# call. When it stopped, it runs again with the faults off and must exit 0.
faulted() {
  local name=$1 status t0
  shift
  faults "$RATE"
  t0=$(date +%s)
  "$@" > "$work/$name.out" 2>&1
  status=$?
  echo "measure: $name with faults exited $status after $(( $(date +%s) - t0 ))s"
  if [[ $status -eq 0 ]]; then
    check "$name: completes through the faults" true
    return 0
  fi
  check "$name: stops with status 1" test "$status" -eq 1
  check "$name: names the AWS call that failed" grep -qE "operation error [A-Za-z0-9 ]+: [A-Za-z0-9]+, " "$work/$name.out"
  grep -E "operation error" "$work/$name.out" | head -n 3 | sed "s/^/measure:   $name: /"
  faults 0
  "$@" > "$work/$name-again.out" 2>&1
  must "$name: run again with the faults off, it exits 0" test $? -eq 0
}

INSTALL=(ferrowick install --non-interactive --profile default --domain app.example.test)

# ---- install, then install again --------------------------------------------------------------------------
faulted install user "${PROXIED[@]}" "${INSTALL[@]}"
faults 0
check "the stack is created" test "$(client stack-status "$STACK")" = CREATE_COMPLETE
check "HTTPS from outside reaches the workstation's service" until_ok 120 answered
zone=$(setting hostedZoneId)
must "the profile records its hosted zone" test -n "$zone"
check "the hostname has its alias record" test "$(alias_records "$zone" app.example.test)" = 1

faulted peers user "${PROXIED[@]}" ferrowick peers
faults 0
user ferrowick peers > "$work/peers-clean.out" 2>&1
check "ferrowick peers lists this machine once" test $? -eq 0 -a "$(grep -c '^10\.100\.0\.2 ' "$work/peers-clean.out")" = 1

faulted install2 user "${PROXIED[@]}" "${INSTALL[@]}"
faults 0
check "the stack is still whole" test "$(client stack-status "$STACK")" = UPDATE_COMPLETE -o \
  "$(client stack-status "$STACK")" = CREATE_COMPLETE
check "HTTPS is still answered" until_ok 120 answered
check "one access key per IAM user" python3 -c '
import boto3
iam = boto3.client("iam")
for u in iam.list_users()["Users"]:
    keys = iam.list_access_keys(UserName=u["UserName"])["AccessKeyMetadata"]
    assert len(keys) <= 1, (u["UserName"], keys)'

if [[ $FORM == long ]]; then
  group=$(setting gatewayGroupName)
  must "the profile records its gateway group" test -n "$group"
  # stop_gateway: the group asked for no gateway, and its instance gone.
  stop_gateway() {
    local first
    first=$(client instances "$group") && [[ -n $first ]] || return 1
    client desired "$group" 0 || return 1
    until_ok 240 grep -q "$first: terminated" "$world/world.log"
  }
  # ---- wake --wait ------------------------------------------------------------------------------------
  must "the gateway is stopped" stop_gateway
  faulted wake user "${PROXIED[@]}" ferrowick wake --wait 4m
  faults 0
  check "after the wake the gateway answers through the tunnel" until_ok 240 ws ping -c 1 -W 1 10.100.0.1 >/dev/null

  # ---- a supervisor pass that wakes the gateway ----------------------------------------------------
  # A tunnel raised while the gateway is away has no handshake: the pass
  # takes it for stale and wakes the gateway as the user.
  must "the gateway is stopped again" stop_gateway
  ws sh -euc "$HELPER tunnel down wg0 >/dev/null; $HELPER tunnel up wg0 >/dev/null"
  must "the tunnel is raised again without a gateway" test $? -eq 0
  faults "$RATE"
  ws "${PROXIED[@]}" "$HELPER" supervise --profiles /home/dev/.local/share/ferrowick/profiles --wake-user dev --once \
    > "$work/pass.out" 2>&1
  check "the supervisor's pass exits 0" test $? -eq 0
  if grep -q "could not wake the gateway" "$work/pass.out"; then
    check "the pass names the AWS call the wake stopped at" grep -qE "operation error [A-Za-z0-9 ]+: [A-Za-z0-9]+, " "$work/pass.out"
    faults 0
    ws "$HELPER" supervise --profiles /home/dev/.local/share/ferrowick/profiles --wake-user dev --once > "$work/pass-again.out" 2>&1
    check "the pass run again with the faults off exits 0" test $? -eq 0
    check "and wakes the gateway" lacks "$work/pass-again.out" "could not wake the gateway"
  fi
  faults 0
  check "after the pass the gateway answers through the tunnel" until_ok 240 ws ping -c 1 -W 1 10.100.0.1 >/dev/null
fi

# ---- uninstall --delete-stack ---------------------------------------------------------------------------
faulted uninstall user "${PROXIED[@]}" ferrowick uninstall --non-interactive --vpn-profile default --delete-stack
faults 0
check "the stack is gone" until_ok 120 stack_gone "$STACK"
check "the alias record is gone" test "$(alias_records "$zone" app.example.test)" = 0
check "the tunnel's configuration is gone" fails ws test -e /etc/wireguard/wg0.conf

# ---- What the faults cost ---------------------------------------------------------------------------------
ws python3 "$ROOT/tests/cloud/fault_proxy.py" report "$LOG" > "$work/report.out"
must "the proxy's log sums up" test $? -eq 0
sed "s/^/measure: at rate $RATE, seed $SEED ($KINDS): /" "$work/report.out"
check "some requests were faulted and retried" test "$(awk '$1 == "retries" { print $2 }' "$work/report.out")" -gt 0

prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
