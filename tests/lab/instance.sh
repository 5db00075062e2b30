# Sourced by the lab scripts that boot the gateway's own user data, after
# common.sh: a fake AWS inside the lab's gateway with what the stack would have
# made (a VPC, a route table, the Elastic IP, the stack's key for the private
# key), a metadata service on 169.254.169.254, and the stand-ins a cloud
# instance has that this machine has not (see gateway_boot_test.sh).
#
#   boot NAME INSTANCE-ID [PLACEHOLDER=VALUE...]   boots $work/NAME
#   on NAME CMD...                                 runs CMD on that instance
#   reboot NAME AT_POINT                           stops it and starts it again
#   reboot_end NAME                                stops it for good
# shellcheck shell=bash disable=SC2034

url=$(gw env -u AWS_PROFILE FAKE_AWS_OWNER=$$ "$ROOT/tools/cloud/fake-aws" start "$work/aws") || { echo "no fake AWS"; exit 1; }
# The instance role: the fake AWS takes any keys.
export AWS_ENDPOINT_URL=$url AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE AWS_SECRET_ACCESS_KEY=secret AWS_DEFAULT_REGION=eu-west-1
unset AWS_PROFILE
gwaws() { gw aws --region eu-west-1 "$@"; }

gw ip address add 169.254.169.254/32 dev lo
(gw python3 "$ROOT/tests/support/stub_server.py" imds "$work/instance-id" > "$work/imds.port" 2>/dev/null &)
for _ in $(seq 100); do [[ -s $work/imds.port ]] && break; sleep 0.1; done
[[ -s $work/imds.port ]] || { echo "no metadata service"; exit 1; }

vpc=$(gwaws ec2 create-vpc --cidr-block 172.31.0.0/16 --query Vpc.VpcId --output text) || { echo "no VPC"; exit 1; }
rtb=$(gwaws ec2 create-route-table --vpc-id "$vpc" --query RouteTable.RouteTableId --output text) || { echo "no route table"; exit 1; }
allocation=$(gwaws ec2 allocate-address --domain vpc --query AllocationId --output text) || { echo "no Elastic IP"; exit 1; }
ami=$(gwaws ec2 describe-images --query 'Images[0].ImageId' --output text) || { echo "no image"; exit 1; }
launch() { gwaws ec2 run-instances --image-id "$ami" --count 1 --query 'Instances[0].InstanceId' --output text; }
eip_holder() { gwaws ec2 describe-addresses --allocation-ids "$allocation" --query 'Addresses[0].InstanceId' --output text; }
route_target() {
  gwaws ec2 describe-route-tables --route-table-ids "$rtb" \
    --query "RouteTables[0].Routes[?DestinationCidrBlock=='10.100.0.0/24'].InstanceId" --output text
}
# The stack's own key for the private key, under the alias the template gives it.
kms_key=$(gwaws kms create-key --query KeyMetadata.KeyId --output text) || { echo "no KMS key"; exit 1; }
gwaws kms create-alias --alias-name alias/ferrowick/demo --target-key-id "$kms_key" || { echo "no KMS key"; exit 1; }
stored_key() { gwaws ssm get-parameter --name /demo/wireguard/server-private-key --with-decryption --query Parameter.Value --output text; }

# Boots instance directory $1 as EC2 instance $2; further NAME=VALUE arguments
# fill the template's placeholders; BOOT_ENV adds environment variables.
# Leaves the boot log in $work/$1/boot.log and returns the script's status.
boot() {
  local name=$1 id=$2 dir=$work/$1; shift 2
  mkdir -p "$dir/upper/stand-in" "$dir/upper/opt/aws/bin" "$dir/upper/var/log"
  local record='echo "$(basename "$0") $*" >> /var/log/stand-in.log'
  printf '#!/bin/bash\n%s\n' "$record" > "$dir/upper/opt/aws/bin/cfn-signal"
  printf '#!/bin/bash\n%s\n' "$record" > "$dir/upper/stand-in/swapon"
  printf '#!/bin/bash\n%s\n[ ! -e /dnf-fails ]\n' "$record" > "$dir/upper/stand-in/dnf"
  printf '#!/bin/bash\n%s\n[ "$1" != --system ] || { echo "sysctl --system: not on this machine" >&2; exit 1; }\nexec /usr/sbin/sysctl "$@"\n' \
    "$record" > "$dir/upper/stand-in/sysctl"
  { printf '#!/bin/bash\n%s\n' "$record"; cat <<'EOF'; } > "$dir/upper/stand-in/systemctl"
# A unit's file: the instance's own, or a package's (an instance such as
# wg-quick@wg0.service is read from its template).
unit_file() {
  local d f
  for d in /etc/systemd/system /usr/lib/systemd/system; do
    for f in "$d/$1" "$d/${1%%@*}@.${1##*.}"; do
      [ -f "$f" ] && { echo "$f"; return 0; }
    done
  done
  echo "Unit $1 not found." >&2
  return 5
}
start() {
  local file line words instance=${1#*@} lines
  file=$(unit_file "$1") || return
  if [[ $1 == *.timer ]]; then
    ( start "${1%.timer}.service" > /var/log/timer-sync.log 2>&1; echo $? > /var/log/timer-sync.status ) \
      < /dev/null > /dev/null 2>&1 &
    return 0
  fi
  mapfile -t lines < <(sed -n 's/^ExecStart=//p' "$file")
  for line in "${lines[@]}"; do
    read -ra words <<< "${line//%i/${instance%.*}}"
    "${words[@]}" < /dev/null || return
  done
}
unit=${*: -1}
[[ $unit == *.* ]] || unit=$unit.service
case $1 in
  enable)
    file=$(unit_file "$unit") || exit
    for target in $(sed -n 's/^WantedBy=//p' "$file"); do
      mkdir -p "/etc/systemd/system/$target.wants" && ln -sfn "$file" "/etc/systemd/system/$target.wants/$unit" || exit
    done
    [ "$2" != --now ] || start "$unit" ;;
  start) start "$unit" ;;
  daemon-reload) ;;
  *) echo "the lab's systemctl does not do \"$1\"" >&2; exit 1 ;;
esac
EOF
  chmod 0755 "$dir/upper/opt/aws/bin/cfn-signal" "$dir"/upper/stand-in/*
  python3 "$ROOT/tests/support/template_scripts.py" boot "$ROOT/infra/gateway.yaml" \
    "GatewayEip.AllocationId=$allocation" "RouteTables=$rtb" "$@" > "$dir/upper/user-data"
  echo "$id" > "$work/instance-id"
  # shellcheck disable=SC2086
  "$LAB" instance "$dir" env PATH="/stand-in:$PATH" ${BOOT_ENV:-} bash /user-data > "$dir/boot.log" 2>&1
}
# booted NAME STATUS DESCRIPTION: a check that the boot succeeded, showing
# the end of its log when it did not.
booted() {
  check "$3" test "$2" -eq 0
  [[ $2 -eq 0 ]] || tail -n 20 "$work/$1/boot.log"
}
on() { "$LAB" on "$work/$1" "${@:2}"; }
logged() { grep -qF -- "$2" "$work/$1/boot.log"; }
reaches() { ws ping -q -c 2 -W 2 10.100.0.1 >/dev/null; }
signals() { grep '^cfn-signal' "$work/$1/upper/var/log/stand-in.log"; }
# timer_sync NAME: waits for the timer's first sync on that instance and
# prints its exit status.
timer_sync() {
  local status=$work/$1/upper/var/log/timer-sync.status
  for _ in $(seq 300); do [[ -s $status ]] && break; sleep 0.1; done
  cat "$status" 2>/dev/null || echo "never finished"
}


# The instance's network after a restart: a fresh namespace, and a host of
# the VPC that counts what reaches it from the workstation.
restarted=$NETLAB_NAME-rb vpc_host=$NETLAB_NAME-rbvpc
vpc() { ip netns exec "$vpc_host" "$@"; }
# drop_namespaces NS...: each namespace goes, every process in it first.
drop_namespaces() {
  local ns pid
  for ns in "$@"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
reboot_cleanup() { drop_namespaces "$restarted" "$vpc_host"; }
trap 'reboot_cleanup; "$LAB" down; rm -rf "$work"' EXIT

# reboot NAME AT_POINT: instance NAME is stopped and started again over its
# own disk ($work/NAME/upper), as EC2 does after a stop and a start. What
# lived in its kernel is gone: it starts in a fresh network namespace
# (forwarding off, no ruleset, no wg0; loopback up, as systemd brings it up
# first). Then what systemd does at boot:
#   1. systemd-sysctl: the files in /etc/sysctl.d that the instance's own
#      disk holds (this machine's own files would set this machine's kernel);
#   2. the network: the instance's interfaces come back with their addresses,
#      the link to the workstation (198.51.100.1; the workstation routes the
#      VPC through it) and one to a host of the VPC (172.31.0.10). Here this
#      comes before every unit: as early as the network could be up;
#   3. the enabled units (those linked into a target's .wants folder), in the
#      order their Before= and After= give, timers last: the stand-in fires a
#      timer's service at once, where systemd would at its first calendar
#      time, after the boot's services.
# AT_POINT DESCRIPTION runs after step 2 and after each unit. The fake AWS
# answers on the new loopback as before (through a relay). Returns the number
# of units that failed to start (100: the restart itself failed); the units'
# output goes to $work/NAME/reboot.log.
reboot() {
  local name=$1 at_point=$2 dir=$work/$1 f unit failures=0 files=() units=() timers=() order=()
  local -A link
  "$LAB" terminate "$dir" || return 100
  rm -f "$dir/upper/var/log/timer-sync.status"
  # A namespace made here takes this machine's forwarding setting; a booting
  # kernel starts with forwarding off.
  ip netns add "$restarted" && ip -n "$restarted" link set lo up &&
    ip netns exec "$restarted" sysctl -qw net.ipv4.ip_forward=0 || return 100
  (ip netns exec "$restarted" python3 "$ROOT/tests/support/netns_relay.py" "/run/netns/$NETLAB_NAME-gw" \
    127.0.0.1 "${AWS_ENDPOINT_URL##*:}" > "$work/relay.out" 2>&1 &)
  poll 50 grep -qx ready "$work/relay.out" || return 100

  for f in "$dir"/upper/etc/sysctl.d/*.conf; do [[ -e $f ]] && files+=("/etc/sysctl.d/${f##*/}"); done
  "$LAB" instance --netns "$restarted" "$dir" bash -c 'for f; do /usr/sbin/sysctl -p "$f" || exit; done' \
    systemd-sysctl "${files[@]}" > "$dir/reboot.log" 2>&1 || return 100

  local gw_link=$NETLAB_NAME-gw0
  ip -n "$NETLAB_NAME-gw" link set "$gw_link" netns "$restarted" &&
    ip -n "$restarted" address add 198.51.100.1/24 dev "$gw_link" && ip -n "$restarted" link set "$gw_link" up &&
    ws ip route add 172.31.0.0/16 via 198.51.100.1 &&
    ip netns add "$vpc_host" && ip link add "${NETLAB_NAME}v" type veth peer name "${NETLAB_NAME}V" &&
    ip link set "${NETLAB_NAME}v" netns "$restarted" name vpc0 && ip link set "${NETLAB_NAME}V" netns "$vpc_host" name eth0 &&
    ip -n "$restarted" address add 172.31.0.5/16 dev vpc0 && ip -n "$restarted" link set vpc0 up &&
    vpc ip link set lo up && vpc ip address add 172.31.0.10/16 dev eth0 && vpc ip link set eth0 up &&
    # Counted as it arrives, before the host's own routing could drop it.
    vpc nft add table ip probe && vpc nft add chain ip probe in '{ type filter hook prerouting priority -400; }' &&
    vpc nft add rule ip probe in ip saddr 198.51.100.2 counter || return 100

  for f in "$dir"/upper/etc/systemd/system/*.wants/*; do
    [[ -e $f || -L $f ]] || continue
    unit=${f##*/}
    link[$unit]=/etc/systemd/system/${f#"$dir/upper/etc/systemd/system/"}
    if [[ $unit == *.timer ]]; then timers+=("$unit"); else units+=("$unit"); fi
  done
  if [[ ${#units[@]} -gt 0 ]]; then
    mapfile -t order < <(
      for unit in "${units[@]}"; do
        echo "$unit $unit"
        on "$name" awk -v u="$unit" -F= '
          $1 == "Before" { n = split($2, o, " "); for (i = 1; i <= n; i++) print u, o[i] }
          $1 == "After" { n = split($2, o, " "); for (i = 1; i <= n; i++) print o[i], u }' "${link[$unit]}"
      done | tsort | grep -Fx -f <(printf '%s\n' "${units[@]}"))
  fi

  "$at_point" "before any unit"
  for unit in "${order[@]}" "${timers[@]}"; do
    echo "-- starting $unit" >> "$dir/reboot.log"
    on "$name" env PATH="/stand-in:$PATH" systemctl start "$unit" >> "$dir/reboot.log" 2>&1 || failures=$((failures + 1))
    "$at_point" "after $unit"
  done
  return "$failures"
}
# crosses: one ping from the workstation to the VPC host, routed through the
# restarted gateway, reaches that host.
crosses() {
  local before
  before=$(vpc nft list chain ip probe in | grep -o 'packets [0-9]*')
  ws ping -q -c 1 -W 1 172.31.0.10 >/dev/null 2>&1
  [[ $(vpc nft list chain ip probe in | grep -o 'packets [0-9]*') != "$before" ]]
}
# reboot_end NAME: the restarted instance stops for good; the lab's gateway
# gets its link to the workstation back.
reboot_end() {
  "$LAB" terminate "$work/$1" &&
    ip -n "$restarted" link set "$NETLAB_NAME-gw0" netns "$NETLAB_NAME-gw" &&
      gw ip address add 198.51.100.1/24 dev "$NETLAB_NAME-gw0" && gw ip link set "$NETLAB_NAME-gw0" up &&
      ws ip route del 172.31.0.0/16 via 198.51.100.1
  local status=$?
  reboot_cleanup
  return "$status"
}
