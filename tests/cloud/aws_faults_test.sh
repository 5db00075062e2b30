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
must "the world's alarms are paused" touch "$world/alarms-paused"
home=$world/ws/users/dev
store=$home/.local/share/ferrowick/profiles/default
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$store/settings.json" "$1"; }
answered() { [ "$(outside curl -sS --max-time 10 https://app.example.test/ 2>/dev/null)" = "hello from the workstation" ]; }
STACK=ferrowick-123456789012-eu-west-1
HELPER=/usr/local/libexec/ferrowick/quenby.ferrowick.helper

put_program_on_workstation
# The account's administrator has made the application's own IAM user, so the
# install makes this machine a key of it: a call that makes something anew.
aws "iam.create_user(UserName='ferrowick-app')['User']['UserName']" > /dev/null
must "the application's IAM user exists" test $? -eq 0
app_keys() { aws "len(iam.list_access_keys(UserName='ferrowick-app')['AccessKeyMetadata'])"; }

# ---- The proxy ------------------------------------------------------------------------------------------
port=${AWS_ENDPOINT_URL##*:}
LOG=/var/tmp/aws-faults.log
ws python3 "$ROOT/tests/cloud/fault_proxy.py" serve 18081 "http://127.0.0.1:$port" "$LOG" \
  --rate "$RATE" --seed "$SEED" --kinds "$KINDS" &
proxy=$!
# A second one loses only the answer to the first CreateAccessKey.
ws python3 "$ROOT/tests/cloud/fault_proxy.py" serve 18082 "http://127.0.0.1:$port" /var/tmp/aws-lost-key.log \
  --rate 0 --plan CreateAccessKey=lost &
lost_key_proxy=$!
on_exit() { kill "$proxy" "$lost_key_proxy" 2>/dev/null; wait "$proxy" "$lost_key_proxy" 2>/dev/null; }
listens() { ws python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
until_ok 30 listens 18081
must "the fault proxy listens" test $? -eq 0
until_ok 30 listens 18082
must "the lost-key proxy listens" test $? -eq 0
faults() {  # faults RATE: from the next request on
  echo "$1" > "$world/ws$LOG.rate" && return 0
  must "the proxy's fault rate is set to $1 ($world/ws$LOG.rate)" false
}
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

# ---- The first install: a new access key whose answer is lost --------------------------------------
# IAM made the key, but its secret never arrived. The install must not ask for
# another in the same breath (that would be a second key, the first lingering
# with a secret nobody holds); the key made goes, and the install carries on
# with the user's profile, saying why.
user env AWS_ENDPOINT_URL=http://127.0.0.1:18082 "${INSTALL[@]}" > "$work/lost-key.out" 2>&1
must "the install with a lost CreateAccessKey answer exits 0" test $? -eq 0
check "the stack is created" test "$(client stack-status "$STACK")" = CREATE_COMPLETE
check "it warns that it could not make the machine's key, naming the call" has "$work/lost-key.out" \
  "Could not create the application's own AWS credentials: creating a key for ferrowick-app: operation error IAM: CreateAccessKey, "
check "and that the request may have been carried out" has "$work/lost-key.out" "may have been carried out"
check "the request after the lost one is no second CreateAccessKey but the ListAccessKeys that finds the key made" \
  test "$(awk 'found { print $4; exit } $2 == "lost" && $4 == "CreateAccessKey" { found = 1 }' \
          "$world/ws/var/tmp/aws-lost-key.log")" = ListAccessKeys
# The finish stage asks again, and that key arrives.
check "the application's user has one key, the one the install kept" test "$(app_keys)" = 1

# ---- install twice more, with the faults --------------------------------------------------------------
faulted install user "${PROXIED[@]}" "${INSTALL[@]}"
faults 0
check "HTTPS from outside reaches the workstation's service" until_ok 120 answered
zone=$(setting hostedZoneId)
must "the profile records its hosted zone" test $? -eq 0 -a -n "$zone"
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
check "and no other" test "$(app_keys)" = 1

if [[ $FORM == long ]]; then
  group=$(setting gatewayGroupName)
  must "the profile records its gateway group" test $? -eq 0 -a -n "$group"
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
  # The profile is marked supervised, as `install --supervise` or the app
  # does, with an idle timeout (without one the supervisor never wakes a
  # gateway; the alarm evaluation stays paused).
  user python3 -c 'import json, sys
s = json.load(open(sys.argv[1])); s["supervise"] = True; s["idleTimeoutMinutes"] = 30
json.dump(s, open(sys.argv[1], "w"))' /home/dev/.local/share/ferrowick/profiles/default/settings.json &&
    user sh -c 'echo up > /home/dev/.local/share/ferrowick/profiles/default/desired-state'
  must "the profile is supervised, its tunnel wanted up" test $? -eq 0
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
  sed 's/^/measure:   pass: /' "$work/pass.out"
  faults 0
  check "after the pass the gateway answers through the tunnel" until_ok 240 ws ping -c 1 -W 1 10.100.0.1 >/dev/null
fi

# ---- uninstall --delete-stack ---------------------------------------------------------------------------
faulted uninstall user "${PROXIED[@]}" ferrowick uninstall --non-interactive --vpn-profile default --delete-stack
faults 0
check "the stack is gone" until_ok 120 stack_gone "$STACK"
check "the alias record is gone" test "$(alias_records "$zone" app.example.test)" = 0
check "the profile is gone" test ! -e "$store"

# ---- What the faults cost ---------------------------------------------------------------------------------
check "the fault proxies served to the end (neither exited)" kill -0 "$proxy" "$lost_key_proxy"
ws python3 "$ROOT/tests/cloud/fault_proxy.py" report "$LOG" > "$work/report.out"
must "the proxy's log sums up" test $? -eq 0
sed "s/^/measure: at rate $RATE, seed $SEED ($KINDS): /" "$work/report.out"
check "some requests were faulted and retried" test "$(awk '$1 == "retries" { print $2 }' "$work/report.out")" -gt 0
check "the proxy relayed every request it did not fault (fault_proxy.py's relays to the fake AWS)" \
  grep -qx "relay-failures 0" "$work/report.out"

prefix=$(cat "$world/prefix")
must "the world's name prefix is read" test $? -eq 0 -a -n "$prefix"
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left (ip netns list)" bash -c 'names=$(ip netns list) && ! grep -q "^$1-" <<<"$names"' _ "$prefix"

tally
