# Sourced by the lab scripts that boot the gateway's own user data, after
# common.sh: a fake AWS inside the lab's gateway with what the stack would have
# made (a VPC, a route table, the Elastic IP, the stack's key for the private
# key), a metadata service on 169.254.169.254, and the stand-ins a cloud
# instance has that this machine has not (see gateway_boot_test.sh).
#
#   boot NAME INSTANCE-ID [PLACEHOLDER=VALUE...]   boots $work/NAME
#   on NAME CMD...                                 runs CMD on that instance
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
  printf '#!/bin/bash\n%s\n[ "$*" = --system ] && exec /usr/sbin/sysctl -p /etc/sysctl.d/99-wireguard.conf\nexec /usr/sbin/sysctl "$@"\n' \
    "$record" > "$dir/upper/stand-in/sysctl"
  cat > "$dir/upper/stand-in/systemctl" <<EOF
#!/bin/bash
$record
[ "\$*" = "enable --now wg-quick@wg0" ] && exec wg-quick up wg0
if [ "\$*" = "enable --now ferrow-gateway-sync.timer" ]; then
  ( /usr/local/sbin/ferrow-gateway-sync > /var/log/timer-sync.log 2>&1; echo \$? > /var/log/timer-sync.status ) \
    < /dev/null > /dev/null 2>&1 &
fi
true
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

