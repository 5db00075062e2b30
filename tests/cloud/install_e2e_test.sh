#!/usr/bin/env bash
# `ferrowick install` end to end in the local cloud, as a new user runs it on
# a Linux desktop: the program put on the workstation as the README says, the
# install run by the workstation's ordinary user with an AWS profile and a
# domain, after the same install was refused within seconds while the
# domain's registrar named other name servers and for a subdomain zone its
# parent does not delegate; every verification leg passes and an outside client's HTTPS request
# reaches the workstation's service through the tunnel. A second run changes
# nothing and duplicates nothing. No private key and no AWS secret shows up in
# any process's argument list while it runs, nor in the settings, the output
# or the logs. Then scale to zero and back: with an idle timeout the idle
# alarm takes the gateway away and HTTPS fails; `ferrowick wake --wait` brings
# a new instance with the same server key and the same request is answered
# with the workstation untouched. Needs root; exits 77 (skipped) otherwise.
#
#   install_e2e_test.sh PATH/TO/ferrowick
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: install_e2e_test.sh PATH/TO/ferrowick}")
. "$(dirname "$0")/common.sh"

stop_sampler() { [[ -n ${sampler:-} ]] && { touch "$work/sampler.stop"; wait "$sampler"; sampler=; }; }
on_exit() { stop_sampler; }

# Twice as fast: a world minute (30 s) stays longer than the gateway's peer
# sync, which publishes the metric the idle alarm reads once a minute.
FACTOR=2
export FAKE_CLOUD_TIME_FACTOR=$FACTOR
start_world
fetch() { outside curl -sS --max-time 10 https://app.example.test/; }
answered() { [ "$(fetch 2>/dev/null)" = "hello from the workstation" ]; }
DESKTOP_SECRET=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import fake_cloud; print(fake_cloud.DESKTOP_SECRET)' "$ROOT/tools/cloud")
must "the desktop user's AWS secret is known to the test" grep -qF "$DESKTOP_SECRET" "$world/ws/users/dev/.aws/credentials"
store=$world/ws/users/dev/.local/share/ferrowick/profiles/default
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$store/settings.json" "$1"; }

put_program_on_workstation

INSTALL=(ferrowick install --non-interactive --profile default --domain app.example.test)
legs=("Tunnel is up" "Gateway 10.100.0.1 answers" "Load balancer target is healthy" "https://app.example.test/hc returns 200" "Installed.")

# ---- A zone the DNS does not lead to is refused before anything is deployed -------------
# The registrar still names another host's servers: the certificate could not
# be validated, and the stack would wait on it. Then a subdomain zone whose
# parent names no servers for it. Each refusal names the zone's own servers.
zone_id() { aws "next(z['Id'].split('/')[-1] for z in r53.list_hosted_zones()['HostedZones'] if z['Name'] == '$1.')"; }
zone_servers() { aws "' '.join(r53.get_hosted_zone(Id='$1')['DelegationSet']['NameServers'])"; }
apex=$(zone_id example.test) && apex_servers=$(zone_servers "$apex")
must "the world's zone has its name servers" test $? -eq 0 -a -n "$apex_servers"
cp "$world/registrar" "$work/registrar.delegated"
must "the registrar's delegation is kept" test $? -eq 0
echo "example.test ns1.registrar.example ns2.registrar.example" > "$world/registrar"
must "the registrar now names another host" test $? -eq 0
sub=$(aws "r53.create_hosted_zone(Name='dev.example.test', CallerReference='dev')['HostedZone']['Id'].split('/')[-1]") &&
  sub_servers=$(zone_servers "$sub")
must "a subdomain zone is made" test $? -eq 0 -a -n "$sub_servers"
for domain in app.example.test app.dev.example.test; do
  [[ $domain == app.example.test ]] && { zone=$apex; zone_name=example.test; servers=$apex_servers; } ||
    { cp "$work/registrar.delegated" "$world/registrar"; zone=$sub; zone_name=dev.example.test; servers=$sub_servers; }
  out=$work/undelegated-$domain.out
  started=$(date +%s)
  timeout 120 "$CLOUD" exec "$world" user ferrowick install --non-interactive --profile default --domain "$domain" > "$out" 2>&1
  status=$? took=$(( $(date +%s) - started ))
  check "$domain: the install stops with status 1" test "$status" -eq 1
  check "$domain: within 20 seconds (took ${took}s)" test "$took" -le 20
  check "$domain: it says the zone is not delegated" has "$out" "$zone_name is not delegated to the hosted zone $zone"
  for ns in $servers; do check "$domain: it names $ns to set" grep -qx "  $ns" "$out"; done
  check "$domain: no stack was made" test "$(aws "len(cfn.describe_stacks()['Stacks'])")" = 0
done
check "the first refusal named what the DNS shows" has "$work/undelegated-app.example.test.out" \
  "the DNS names ns1.registrar.example, ns2.registrar.example as its name servers"
check "the second, that the parent names none" has "$work/undelegated-app.dev.example.test.out" \
  "the DNS names no name servers for dev.example.test"
aws "r53.delete_hosted_zone(Id='$sub')" >/dev/null
must "the subdomain zone is deleted again" test $? -eq 0

# ---- The first install, with every argument list sampled while it runs ------------------
python3 "$ROOT/tests/cloud/argv_sampler.py" "$work/argv" "$work/sampler.stop" 2>"$work/sampler.err" &
sampler=$!
# A marker the sampler must catch, so that a sampler that sees nothing cannot pass.
sleep 3 & marker=$!
user "${INSTALL[@]}" > "$work/install1.out" 2>&1
must "the first install exits 0" test $? -eq 0
wait "$marker"
for leg in "${legs[@]}"; do check "the first install reports: $leg" has "$work/install1.out" "$leg"; done
check "it generated a key" has "$work/install1.out" "Key generated"
check "it found the zone delegated" has "$work/install1.out" "The DNS delegates example.test to the hosted zone's name servers"
check "it wrote the root files through sudo and installed the helper" has "$work/install1.out" "Privileged helper installed at /usr/local/libexec/ferrowick/quenby.ferrowick.helper"

stack=$(setting stackName) tg=$(setting targetGroupArn) group=$(setting gatewayGroupName)
must "the profile records the stack, its target group and its gateway group" test -n "$stack" -a -n "$tg" -a -n "$group"
answer=$(fetch)
check "curl https://app.example.test/ from outside is answered by the workstation's service" test "$answer" = "hello from the workstation"
check "the service logged it from the load balancer's VPC address, through the gateway" \
  bash -c "grep 'GET / HTTP' '$world/ws/service.log' | tail -n 1 | grep -q '^172\.31\.255\.200 '"
user ferrowick status > "$work/status.out" 2>&1
check "ferrowick status exits 0" test $? -eq 0
check "and says the tunnel is up" has "$work/status.out" "wg0 is up (10.100.0.2)"

# ---- Root files, and the sudoers rule doing its job on its own ---------------------------------
ws stat -c '%n %a %U:%G' /etc/wireguard/wg0.conf /etc/wireguard/wg0.key /etc/sudoers.d/ferrowick \
  /usr/local/libexec/ferrowick/quenby.ferrowick.helper /usr/local/libexec/ferrowick > "$work/modes.out"
must "the root files exist" test $? -eq 0
for want in "/etc/wireguard/wg0.conf 600 root:root" "/etc/wireguard/wg0.key 600 root:root" \
            "/etc/sudoers.d/ferrowick 440 root:root" \
            "/usr/local/libexec/ferrowick/quenby.ferrowick.helper 755 root:root" "/usr/local/libexec/ferrowick 755 root:root"; do
  check "mode and owner: $want" grep -qx -- "$want" "$work/modes.out"
done
check "the helper is the program that ran" ws cmp -s /usr/local/libexec/ferrowick/quenby.ferrowick.helper /usr/local/bin/ferrowick
check "visudo accepts the rule" ws visudo -cq -f /etc/sudoers.d/ferrowick
check "the staged key is gone" test -z "$(find "$world/ws/tmp" -name client.key)"
ws mv /etc/sudoers.d/desktop-admin /root/desktop-admin
must "the user's blanket sudo right is put aside" test $? -eq 0
check "without it the user has no other sudo right" fails user sudo -n true 2>/dev/null
check "the installed rule lets the user raise the tunnel through the helper without a password" \
  user sudo -n /usr/local/libexec/ferrowick/quenby.ferrowick.helper tunnel up wg0 >/dev/null
ws mv /root/desktop-admin /etc/sudoers.d/desktop-admin
must "the blanket sudo right is back" test $? -eq 0

# ---- The second install: nothing to change, nothing duplicated ------------------------------------
key_before=$(ws sha256sum /etc/wireguard/wg0.key) pub_before=$(cat "$store/client.pub")
user "${INSTALL[@]}" > "$work/install2.out" 2>&1
check "the second install exits 0" test $? -eq 0
for leg in "${legs[@]}"; do check "the second install reports: $leg" has "$work/install2.out" "$leg"; done
check "the stack had no changes" has "$work/install2.out" "No changes to apply"
check "the recorded key is reused" has "$work/install2.out" "Reusing the recorded public key"
check "no key is generated again" lacks "$work/install2.out" "Key generated"
check "the private key is the first run's" test "$(ws sha256sum /etc/wireguard/wg0.key)" = "$key_before"
check "the recorded public key is the first run's" test "$(cat "$store/client.pub")" = "$pub_before"
check "one workstation in the peer list" has "$work/install2.out" "1 workstation(s) in the peer list"
peers=$(client parameter "/$stack/wireguard/peers")
check "the stored peer list holds this machine once" python3 -c '
import json, sys
peers = json.loads(sys.argv[1])
sys.exit(0 if [(p["address"], p["publicKey"]) for p in peers] == [("10.100.0.2", sys.argv[2])] else 1)' "$peers" "$pub_before"
check "the target group holds this machine once" test "$(client targets "$tg")" = "10.100.0.2:3000"
user ferrowick peers > "$work/peers.out" 2>&1
check "ferrowick peers exits 0" test $? -eq 0
check "and lists this machine once, with its key" test "$(grep -c "$pub_before" "$work/peers.out")" = 1 -a "$(grep -c . "$work/peers.out")" = 1
# Run with sudo (whose HOME is root's), they describe the user's profiles still.
user sudo -n ferrowick peers > "$work/sudo-peers.out" 2>&1
check "sudo ferrowick peers exits 0" test $? -eq 0
check "and lists the same" cmp -s "$work/peers.out" "$work/sudo-peers.out"
user ferrowick profile > "$work/profile.out" 2>&1
check "ferrowick profile exits 0" test $? -eq 0
user sudo -n ferrowick profile > "$work/sudo-profile.out" 2>&1
check "sudo ferrowick profile exits 0" test $? -eq 0
check "and lists the user's profile" bash -c "grep -q '^default ' '$work/sudo-profile.out' && cmp -s '$work/profile.out' '$work/sudo-profile.out'"
check "the sudoers file names wg0 in one rule line" test "$(ws grep -c 'tunnel up wg0' /etc/sudoers.d/ferrowick)" = 1
check "HTTPS is still answered" answered

# ---- Secrets ------------------------------------------------------------------------------------------------
stop_sampler
private=$(ws cat /etc/wireguard/wg0.key)
must "the private key is readable by root" test -n "$private"
check "the sampler saw the install's argument list" has "$work/argv" "ferrowick install --non-interactive --profile default"
check "the sampler saw a short-lived marker" has "$work/argv" "sleep 3"
check "no argument list held the private key" lacks "$work/argv" "$private"
check "no argument list held the AWS secret key" lacks "$work/argv" "$DESKTOP_SECRET"
for f in "$work/install1.out" "$work/install2.out" "$store/settings.json"; do
  check "$(basename "$f") holds neither the private key nor the AWS secret" bash -c "test -s '$f' && ! grep -qF -e '$private' -e '$DESKTOP_SECRET' '$f'"
done
# Every file the world keeps (logs, the workstation's /var, /tmp and home, the
# fake AWS's log) but the one meant to hold the secret.
leaks=$(grep -rlF --exclude-dir=ns -e "$private" -e "$DESKTOP_SECRET" "$world")
# The search works if it finds the secret where it belongs.
check "the search finds the AWS credentials file" grep -qx "$world/ws/users/dev/.aws/credentials" <<<"$leaks"
leaks=$(grep -vx "$world/ws/users/dev/.aws/credentials" <<<"$leaks")
check "no file of the world holds either, but the AWS credentials file" test -z "$leaks"
[[ -z $leaks ]] || echo "$leaks"

# ---- Scale to zero and back ---------------------------------------------------------------------------------
must "the world evaluates the alarms" grep -q "alarm evaluation: tools/cloud/cloudwatch_alarms.py" "$world/world.log"
# The idle timeout, installed with the alarm evaluation paused so the gateway
# is not stopped while the installer verifies it.
touch "$world/alarms-paused"
user "${INSTALL[@]}" --idle-timeout 2 > "$work/install3.out" 2>&1
must "the install with an idle timeout exits 0" test $? -eq 0
check "the stack was updated" lacks "$work/install3.out" "No changes to apply"
server_key=$(client parameter "/$stack/wireguard/server-public-key")
first=$(client instances "$group")
must "one gateway instance" test -n "$first" -a "$(wc -w <<<"$first")" -eq 1
conf_before=$(ws sha256sum /etc/wireguard/wg0.conf) store_before=$(cd "$store" && sha256sum ./*)
rm -f "$world/alarms-paused"
t_idle=$(date +%s)
check "after the idle timeout the idle alarm stops the gateway" until_ok 300 grep -q "$first: terminated" "$world/world.log"
idle_seconds=$(( $(date +%s) - t_idle ))
check "HTTPS fails while the gateway is off" fails fetch >/dev/null 2>&1

touch "$world/alarms-paused"
t_wake=$(date +%s)
user ferrowick wake --wait 4m > "$work/wake.out" 2>&1
check "ferrowick wake --wait exits 0" test $? -eq 0
second=$(client instances "$group")
check "a new instance serves the group" test -n "$second" -a "$second" != "$first"
check "the gateway answers through the tunnel again" until_ok 240 ws ping -c 1 -W 1 10.100.0.1 >/dev/null
ping_seconds=$(( $(date +%s) - t_wake ))
check "the same HTTPS request is answered again" until_ok 240 answered
wake_seconds=$(( $(date +%s) - t_wake ))
check "the gateway kept its server key" test "$(client parameter "/$stack/wireguard/server-public-key")" = "$server_key"
check "the workstation's tunnel configuration was not touched" test "$(ws sha256sum /etc/wireguard/wg0.conf)" = "$conf_before"
check "nor its profile" test "$(cd "$store" && sha256sum ./*)" = "$store_before"

# How long a woken gateway lives with the alarm evaluation running (a
# measurement for the notes, not a check).
rm -f "$world/alarms-paused"
t_live=$(date +%s)
if until_ok 300 grep -q "$second: terminated" "$world/world.log"; then
  lived=$(( $(date +%s) - t_live ))
  echo "measure: a woken gateway lived ${lived}s with the alarms evaluated (${FACTOR}x time: $(( lived * FACTOR / 60 )) world minutes; idle timeout 2)"
else
  echo "measure: a woken gateway still ran 300s after the evaluation resumed ($(( 300 * FACTOR / 60 )) world minutes; idle timeout 2)"
fi
echo "measure: idle stop ${idle_seconds}s after the evaluation resumed; wake to pings answered through the tunnel ${ping_seconds}s, to HTTPS answered ${wake_seconds}s"
grep -E 'wanted by|boot script ended|alarm ' "$world/world.log" | sed 's/^/measure: world: /'

# ---- Teardown -----------------------------------------------------------------------------------------------
prefix=$(cat "$world/prefix")
"$CLOUD" stop "$world"
check "the world stops" test $? -eq 0
check "no namespace of the world is left" bash -c "! ip netns list | grep -q '^$prefix-'"

tally
