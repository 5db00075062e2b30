#!/usr/bin/env bash
# Install and uninstall, each killed with SIGKILL at a step boundary and then
# run again as they were, in the local cloud, where the stack's resources take
# their time: the second run converges. After an install: the command exits 0,
# with one stack, one peer entry holding this machine's key, one target, one
# sudoers rule line, the private key in /etc/wireguard matching the key the
# gateway knows (the same one when it was already there before the kill), no
# staged key and no other file of ours in the workstation's /tmp, and one IAM
# key of the application user, the one stored. After an uninstall with
# --delete-stack --delete-keys: the command exits 0, and the stack, its
# alias record, its parameters, the VPC route, the sudoers rule, the tunnel's
# key and configuration, the profile, the stored application key and its IAM
# key are gone.
#
# Each POINT names where the installer (I) or the uninstaller (U) is killed,
# by the line it prints there (the process is killed as soon as the line
# shows; the table it prints says which line came last):
#   credentials  I  the credentials are resolved and the application key made
#   discovery    I  the network and hosted zone are found
#   key          I  a new key is generated and staged
#   stack-wait   I  CloudFormation is creating the stack (it is in
#                   CREATE_IN_PROGRESS when the kill lands)
#   alias        I  the hostname points at the load balancer
#   gateway-key  I  waiting for the gateway to publish its key
#   registered   I  this machine is a peer and a target
#   root-stage   I  writing the tunnel configuration and sudoers rule
#   finish       I  verifying the whole path
#   u-tunnel     U  the tunnel is down
#   u-sudoers    U  the sudoers rule is removed
#   u-stack-wait U  CloudFormation is deleting the stack
#   u-stack-gone U  the stack is deleted
#   u-profile    U  the profile is removed
# The killed command ends with status 137 (one that ended before the kill
# landed ran to its end, and exits 0). int-stack-wait, int-gateway-key,
# int-finish and int-u-stack-wait send SIGINT (Ctrl-C) instead at those
# waiting steps: the command ends with status 130, its last line saying what
# it left and that a re-run resumes.
# Points run in the order given, in one world; each install point starts
# from nothing installed, so an uninstall follows it (the next U point given,
# else a plain one). With no POINT, every one runs (make kill-matrix).
# Needs root; exits 77 (skipped) otherwise.
#
#   kill_anywhere_test.sh PATH/TO/ferrowick [POINT...]
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: kill_anywhere_test.sh PATH/TO/ferrowick [POINT...]}")
shift
. "$(dirname "$0")/common.sh"

declare -A MARK=(
  [credentials]="Authenticated as" [discovery]="is authoritative for" [key]="Key generated"
  [stack-wait]="(this takes a few minutes)" [alias]="is an alias for"
  [gateway-key]="Waiting for the gateway to publish its public key" [registered]="is a load balancer target"
  [root-stage]="Writing the tunnel configuration and sudoers rule" [finish]="Verifying the whole path"
  [u-tunnel]="Tunnel wg0 down" [u-sudoers]="Sudoers rule removed" [u-stack-wait]="DNS record for app.example.test removed"
  [u-stack-gone]="Stack deleted" [u-profile]="Profile default removed")
ALL=(credentials discovery key stack-wait alias gateway-key registered root-stage finish
     int-stack-wait int-gateway-key int-finish
     u-tunnel u-sudoers u-stack-wait u-stack-gone u-profile int-u-stack-wait)
points=("$@")
[[ ${#points[@]} -gt 0 ]] || points=("${ALL[@]}")
for p in "${points[@]}"; do [[ -n ${MARK[${p#int-}]:-} ]] || { echo "unknown point: $p"; exit 2; }; done

# Ten times the world's pace, and the stack's resources at 0.7 times that:
# the gateway stack's create takes about half a minute, its deletion about 20 s.
export FAKE_CLOUD_TIME_FACTOR=10 FAKE_CLOUD_RESOURCE_FACTOR=0.7
start_world
must "the world's alarms are paused" touch "$world/alarms-paused"
home=$world/ws/users/dev
store=$home/.local/share/ferrowick/profiles/default
STACK=ferrowick-123456789012-eu-west-1
INSTALL=(ferrowick install --non-interactive --profile default --domain app.example.test)
UNINSTALL=(ferrowick uninstall --non-interactive --delete-stack --delete-keys)
dev_uid=$(user id -u)
must "the desktop user has a uid (id -u as the user)" test $? -eq 0 -a -n "$dev_uid"
put_program_on_workstation
# The account's administrator has made the application's own IAM user: each
# install gives this machine a key of it, each uninstall deletes it.
aws "iam.create_user(UserName='ferrowick-app')['User']['UserName']" > /dev/null
must "the application's IAM user exists" test $? -eq 0
app_keys() { aws "' '.join(sorted(k['AccessKeyId'] for k in iam.list_access_keys(UserName='ferrowick-app')['AccessKeyMetadata']))"; }
live_stacks() { aws "len([s for s in cfn.list_stacks()['StackSummaries'] if s['StackName'] == '$STACK' and s['StackStatus'] != 'DELETE_COMPLETE'])"; }
stored_key_id() { cat "$home"/.local/share/ferrowick/secrets/quenby.ferrowick.aws.* 2>/dev/null | cut -d: -f1; }
ours_in_tmp() { find "$world/ws/tmp" -mindepth 1 \( -name 'ferrow*' -o -name '*.ferrowick*' -o -name client.key \) \
                  ! -path "$world/ws/tmp/ferrowick-staging" ! -path "$world/ws/tmp/ferrowick-staging/default"; }

# The last uninstall takes the app away with the last profile; the app's
# empty place stands in for it again, as put_program_on_workstation made it.
app_place_back() {
  ws install -d -m 0755 /opt/ferrowick
  must "the app's place is back" test $? -eq 0
}

table=()
# killed NAME POINT CMD...: runs CMD as the desktop user, its output in
# $work/NAME.out, and SIGKILLs the ferrowick process it starts once the
# point's line shows (for stack-wait, once the stack is being created). Fails
# when the command ends first.
killed() {
  local name=$1 point=${2#int-} signal=KILL runner pid end
  [[ $2 == int-* ]] && signal=INT
  shift 2
  user "$@" > "$work/$name.out" 2>&1 &
  runner=$!
  end=$(( $(date +%s) + 600 ))
  until grep -qF -- "${MARK[$point]}" "$work/$name.out" &&
        { [[ $point != stack-wait ]] || [[ $(client stack-status "$STACK" 2>/dev/null) == CREATE_IN_PROGRESS ]]; }; do
    if ! kill -0 "$runner" 2>/dev/null || [[ $(date +%s) -ge $end ]]; then
      wait "$runner"
      echo "the command ended (status $?) before the point's line: ${MARK[$point]}"
      return 1
    fi
    sleep 0.05
  done
  pid=$(pgrep -n -u "$dev_uid" -x ferrowick)
  local found=$?
  if [[ $found -gt 1 ]]; then
    echo "pgrep for the ferrowick process failed (status $found)"
    return 1
  fi
  if [[ -z $pid ]] || ! kill -"$signal" "$pid" 2>/dev/null; then
    # The steps after a quick one can end the command between its line and
    # the kill: the re-run is still checked, and the table says so.
    wait "$runner"
    ended=$?
    landed="(ended with status $ended before the kill landed)"
    return 2
  fi
  wait "$runner"
  ended=$?
  # The command's last line, not the notice of the shell that ran it.
  landed=$(grep -v -e '^\s*$' -e ' Killed ' "$work/$name.out" | tail -n 1 | sed 's/^ *//')
  [[ $point == stack-wait ]] && landed="$landed [stack $(client stack-status "$STACK" 2>/dev/null)]"
  return 0
}

# first_run TAG POINT STATUS: how the killed command ended, from killed's STATUS:
# SIGKILL ends it with 137; a command that ended before the kill landed ran
# to its end and exits 0. (An interrupted one is judged by interrupted.)
first_run() {
  if [[ $3 -eq 2 ]]; then
    check "$1: the command that ended before the kill exits 0" test "$ended" = 0
  elif [[ $2 != int-* ]]; then
    check "$1: SIGKILL ends the command (status 137)" test "$ended" = 137
  fi
}

# interrupted TAG OUTPUT: the command ended on Ctrl-C with its one line.
interrupted() {
  check "$1: Ctrl-C ends the command with status 130" test "$ended" = 130
  check "$1: its last line says what is left and that a re-run resumes" \
    bash -c '[[ $(tail -n 1 "$1") =~ ^✗\ Interrupted:\ .+\.\ Run\ the\ same\ command\ again\ to\ resume\.$ ]]' _ "$2"
  check "$1: and only one such line" test "$(grep -c 'Interrupted:' "$2")" = 1
}

# The state an install converges to.
installed() {
  local tag=$1 key_before=$2 pub peers tg derived left
  pub=$(cat "$store/client.pub" 2>/dev/null)
  check "$tag: one stack" test "$(live_stacks)" = 1
  check "$tag: it is complete" bash -c '[[ $1 == CREATE_COMPLETE || $1 == UPDATE_COMPLETE ]]' _ "$(client stack-status "$STACK")"
  peers=$(client parameter "/$STACK/wireguard/peers")
  check "$tag: one peer entry, this machine with its recorded key" python3 -c '
import json, sys
peers = json.loads(sys.argv[1])
sys.exit(0 if sys.argv[2] and [(p["address"], p["publicKey"]) for p in peers] == [("10.100.0.2", sys.argv[2])] else 1)' "$peers" "$pub"
  tg=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("targetGroupArn", ""))' "$store/settings.json")
  check "$tag: one target" test "$(client targets "$tg")" = "10.100.0.2:3000"
  check "$tag: one sudoers rule line" test "$(ws grep -c 'tunnel up wg0' /etc/sudoers.d/ferrowick)" = 1
  derived=$(ws sh -c 'wg pubkey < /etc/wireguard/wg0.key')
  check "$tag: the private key is the pair of the registered key (wg pubkey of /etc/wireguard/wg0.key)" \
    test $? -eq 0 -a -n "$pub" -a "$derived" = "$pub"
  if [[ -n $key_before ]]; then
    check "$tag: the key stored before the kill is kept" test "$(ws sha256sum /etc/wireguard/wg0.key)" = "$key_before"
  fi
  left=$(ours_in_tmp)
  check "$tag: no staged key or other file of ours is left in /tmp (find in the workstation's /tmp)" test $? -eq 0 -a -z "$left"
  check "$tag: one IAM key of the application, the one stored" test "$(app_keys)" = "$(stored_key_id)" -a -n "$(stored_key_id)"
}

# The state an uninstall converges to.
uninstalled() {
  local tag=$1 keys
  check "$tag: the stack is gone" stack_gone "$STACK"
  check "$tag: its alias record is gone" test "$(alias_records "$(aws "r53.list_hosted_zones()['HostedZones'][0]['Id'].split('/')[-1]")" app.example.test)" = 0
  check "$tag: its parameters are gone" test "$(aws "len(ssm.get_parameters_by_path(Path='/$STACK', Recursive=True)['Parameters'])")" = 0
  check "$tag: the VPC route is gone" test "$(routes_to 10.100.0.0/24)" = 0
  check "$tag: the sudoers rule is gone" ws test ! -e /etc/sudoers.d/ferrowick
  check "$tag: the tunnel's key and configuration are gone" ws test ! -e /etc/wireguard/wg0.key -a ! -e /etc/wireguard/wg0.conf
  check "$tag: the profile is gone" test ! -e "$store"
  check "$tag: the stored application key is gone" fails compgen -G "$home/.local/share/ferrowick/secrets/quenby.ferrowick.aws.*"
  keys=$(app_keys)
  check "$tag: the application has no IAM key left (iam list_access_keys)" test $? -eq 0 -a -z "$keys"
}

run_install_point() {
  local p=$1 key_before=
  killed "install-$p" "$p" "${INSTALL[@]}"
  local k=$?
  must "install reached the point $p" test $k -ne 1
  local first=$landed
  first_run "install at $p" "$p" $k
  [[ $p == int-* && $k -eq 0 ]] && interrupted "install at $p" "$work/install-$p.out"
  if [[ ${p#int-} == finish ]]; then
    key_before=$(ws sha256sum /etc/wireguard/wg0.key)
    must "install at $p: the tunnel's key is there before the re-run (sha256sum /etc/wireguard/wg0.key)" \
      test $? -eq 0 -a -n "$key_before"
  fi
  local t0=$SECONDS
  user "${INSTALL[@]}" > "$work/install-$p-again.out" 2>&1
  local status=$?
  check "install after a kill at $p exits 0" test $status -eq 0
  installed "install at $p" "$key_before"
  table+=("$(printf '%-13s %-58s %s, %ss' "$p" "${first:0:58}" "$([[ $status -eq 0 ]] && echo "re-run exit 0" || echo "re-run exit $status")" $((SECONDS - t0)))")
}

run_uninstall_point() {
  local p=$1
  killed "uninstall-$p" "$p" "${UNINSTALL[@]}"
  local k=$?
  must "uninstall reached the point $p" test $k -ne 1
  local first=$landed t0=$SECONDS
  first_run "uninstall at $p" "$p" $k
  [[ $p == int-* && $k -eq 0 ]] && interrupted "uninstall at $p" "$work/uninstall-$p.out"
  user "${UNINSTALL[@]}" > "$work/uninstall-$p-again.out" 2>&1
  local status=$?
  check "uninstall after a kill at $p exits 0" test $status -eq 0
  uninstalled "uninstall at $p"
  app_place_back
  table+=("$(printf '%-13s %-58s %s, %ss' "$p" "${first:0:58}" "$([[ $status -eq 0 ]] && echo "re-run exit 0" || echo "re-run exit $status")" $((SECONDS - t0)))")
}

# The uninstall points, in the order given, each taken after an install.
u_points=() i_points=()
for p in "${points[@]}"; do if [[ ${p#int-} == u-* ]]; then u_points+=("$p"); else i_points+=("$p"); fi; done
[[ ${#i_points[@]} -gt 0 ]] || i_points=(none)

started=$SECONDS
for i in "${!i_points[@]}"; do
  p=${i_points[$i]}
  if [[ $p == none ]]; then
    user "${INSTALL[@]}" > "$work/install-plain.out" 2>&1
    must "a plain install exits 0" test $? -eq 0
  else
    run_install_point "$p"
  fi
  last=$(( i == ${#i_points[@]} - 1 ))
  # After the last install point, every uninstall point left; else the next one, or a plain uninstall.
  if [[ $last -eq 1 && ${#u_points[@]} -gt 1 ]]; then
    for u in "${u_points[@]:0:${#u_points[@]}-1}"; do
      run_uninstall_point "$u"
      user "${INSTALL[@]}" > "$work/install-between.out" 2>&1
      must "an install between uninstall points exits 0" test $? -eq 0
    done
    u_points=("${u_points[@]: -1}")
  fi
  if [[ ${#u_points[@]} -gt 0 ]]; then
    run_uninstall_point "${u_points[0]}"
    u_points=("${u_points[@]:1}")
  else
    user "${UNINSTALL[@]}" > "$work/uninstall-plain.out" 2>&1
    must "a plain uninstall exits 0" test $? -eq 0
    uninstalled "plain uninstall"
    app_place_back
  fi
done

echo "measure: kill point, the last line before the kill, the re-run"
for row in "${table[@]}"; do echo "measure: $row"; done
echo "measure: $(( SECONDS - started ))s for ${#points[@]} point(s)"

tally
