#!/usr/bin/env bash
# Bad input in the network lab, as root with a real engine: configurations
# the engine or the system would refuse, interface names that are paths or no
# names at all, and profile names that lead out of the profile store. Each is
# refused with exit status 1 and one line, and changes nothing: no engine, no
# interface, no file made or removed in the run directory, /etc/wireguard or
# the places the names point at. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: refusals_test.sh PATH/TO/ferrowick}") || exit 1
. "$(dirname "$0")/common.sh" fwr

# What a refused command must leave as it was: the engines, the interfaces,
# and every file (with its size and mode) in the run directory, in
# /etc/wireguard and in the scratch places the bad names point at.
state() {
  echo "engines $(engines_in_ws)"
  ws ip -o link show | awk -F': ' '{print "link " $2}' || echo "ip link show failed"
  ws find /run/wireguard /etc/wireguard -printf '%p %y %m %s\n' | sort || echo "find failed"
  find "$work/x" "$work/outside" "$work/data" -printf '%p %y %m %s %T@\n' | sort || echo "find failed"
}

fail=$'\n\xe2\x9c\x97 '  # how a failure line begins
# refused WHAT WANT COMMAND...: COMMAND, run in the workstation, exits 1 with
# the failure line WANT alone on standard error, prints nothing on standard
# output, and changes nothing.
refused() {
  local what=$1 want=$2; shift 2
  local before after out err rc
  before=$(state)
  out=$(ws env XDG_DATA_HOME="$work/data" HOME="$work/home" "$FERROWICK" "$@" 2>"$work/stderr"); rc=$?
  err=$(cat "$work/stderr")
  after=$(state)
  check "$what: exits 1" test "$rc" = 1
  check "$what: says why in one line" test "$err" = "$fail""$want"
  check "$what: prints nothing else" test -z "$out"
  check "$what: changes nothing" test "$after" = "$before"
  if [[ $rc != 1 || $err != "$fail""$want" || $after != "$before" ]]; then
    printf '  exit %s\n  stderr: %s\n  wanted: %s\n' "$rc" "$err" "$want" >&3
    diff <(echo "$before") <(echo "$after") >&3
  fi
}

must "$LAB" pair >/dev/null
mkdir -p "$work/x" "$work/outside" "$work/data/ferrowick/profiles" "$work/home" || stop "making the scratch places"
base_conf=$(ws cat /etc/wireguard/wg0.conf) || stop "reading the workstation's configuration"

# --- Configurations: each differs from the one the installer wrote (which
# raises, below) in one value.
key31=$(head -c 31 /dev/urandom | base64) || stop "making a 31-byte key"
key33=$(head -c 33 /dev/urandom | base64) || stop "making a 33-byte key"
conf_cases=(
  # what | sed program applied to wg0.conf | the line it is refused with
  "a 31-byte private key|/^\[Interface\]/a PrivateKey = $key31|the private key is not a WireGuard key: a WireGuard key is 32 bytes, this one is 31"
  "a public key of the wrong length|s|^PublicKey = .*|PublicKey = $key33||the public key of peer \"198.51.100.1:51820\" is not a WireGuard key: a WireGuard key is 32 bytes, this one is 33"
  "a public key that is not base64|s|^PublicKey = .*|PublicKey = not a key!||the public key of peer \"198.51.100.1:51820\" is not a WireGuard key: illegal base64 data at input byte 3"
  "a word for the address|s|^Address = .*|Address = banana||the tunnel address \"banana\" is not an IPv4 address"
  "an MTU no interface has|s|^MTU = .*|MTU = 99999999999||the MTU 99999999999 is out of range: it has to be between 68 and 65535"
  "an endpoint that is no address|s|^Endpoint = .*|Endpoint = not:a:host||the endpoint \"not:a:host\" is not an IP address and port, like 203.0.113.10:51820"
  "an endpoint by host name|s|^Endpoint = .*|Endpoint = localhost:51820||the endpoint \"localhost:51820\" is not an IP address and port, like 203.0.113.10:51820"
  "an allowed network that is none|s|^AllowedIPs = .*|AllowedIPs = 10.100.0.0/24, 999.1.1.1/99||\"999.1.1.1/99\" is not a network this machine can route to"
  "an allowed network without a prefix|s|^AllowedIPs = .*|AllowedIPs = 10.100.0.1||\"10.100.0.1\" is not a network this machine can route to"
  "a listen port past 65535|/^\[Interface\]/a ListenPort = 70000|the listen port 70000 is not a port number"
  "a keepalive the engine cannot hold|s|^PersistentKeepalive = .*|PersistentKeepalive = 70000||the keepalive of peer \"198.51.100.1:51820\", 70000 seconds, is more than 65535"
)
for row in "${conf_cases[@]}"; do
  what=${row%%|*}; rest=${row#*|}
  want=${rest##*|}; program=${rest%|*}
  conf=$(sed "$program" <<<"$base_conf") || stop "$what: sed $program"
  [[ $conf != "$base_conf" ]] || stop "$what: the sed program changed nothing"
  must ws sh -c 'umask 077; cat > /etc/wireguard/t1.conf' <<<"$conf"
  refused "tunnel up t1 with $what" "$want" tunnel up t1
  must ws rm /etc/wireguard/t1.conf
  # The same file through --config, for the default interface.
  must ws sh -c 'umask 077; cat > /etc/wireguard/other.conf' <<<"$conf"
  refused "tunnel up --config with $what" "$want" tunnel up --config /etc/wireguard/other.conf
  must ws rm /etc/wireguard/other.conf
done

# --- Interface names. The run directory is /var/run/wireguard, so "../.."
# leads to the root; a name file and a configuration wait there for a name
# that is a path.
victim="../..$work/x/victim"
must ws cp /etc/wireguard/wg0.conf "$work/x/victim.conf"
printf 'wg9\n' >"$work/x/victim.name" || stop "planting the victim's name file"
long=$(printf 'w%.0s' $(seq 100))
linux_rule='up to 15 letters, digits, "_", "-" and ".", and not "." or ".."'
for name in "$victim" "a/b" "wg 0" "$long" "wg0;id" "." ".." "abcdefghijklmnop"; do
  want="\"$name\" is not a usable interface name: $linux_rule"
  for sub in up down status; do
    refused "tunnel $sub \"${name:0:24}\"" "$want" tunnel "$sub" "$name"
  done
done
check "the victim's name file is still there" test "$(cat "$work/x/victim.name")" = wg9
refused "tunnel up with an empty name" "the tunnel has no name" tunnel up ""

# --- Profile names: a profile's worth of files beside the store, where
# "../../../outside" leads from $XDG_DATA_HOME/ferrowick/profiles.
printf '{"profileName":"outside","stackName":"theirs","region":"eu-west-1","interfaceName":"wg7"}\n' \
  >"$work/outside/settings.json" || stop "planting settings outside the store"
printf '{"profileName":"outside","interfaceName":"wg7","clientAddress":"10.7.0.2"}\n' \
  >"$work/outside/config.json" || stop "planting config outside the store"
profile_rule='it has to be one plain name, without "/" or control characters, and not "." or ".."'
for name in "../../../outside" "a/b" "." ".." ""; do
  want="\"$name\" is not a profile name: $profile_rule"
  refused "profile show \"$name\"" "$want" profile show "$name"
  refused "status --vpn-profile \"$name\"" "$want" status --vpn-profile "$name"
  refused "wake --vpn-profile \"$name\"" "$want" wake --vpn-profile "$name"
  refused "peers --vpn-profile \"$name\"" "$want" peers --vpn-profile "$name" --stack s
done

# --- A listen port another program holds: refused before the engine starts
# (a fresh engine binds its port only after it has been configured, and would
# only log that it could not).
ws python3 -c 'import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 40000))
print("bound", os.getpid(), flush=True); time.sleep(120)' >"$work/holder" 2>/dev/null &
holder_job=$!
must poll 100 grep -q bound "$work/holder"
holder=$(awk '{print $2}' "$work/holder")
conf=$(sed '/^\[Interface\]/a ListenPort = 40000' <<<"$base_conf") || stop "sed ListenPort"
must ws sh -c 'umask 077; cat > /etc/wireguard/t1.conf' <<<"$conf"
refused "a listen port in use" "the listen port 40000 is already in use" tunnel up t1
must kill "$holder"
wait "$holder_job" 2>/dev/null
# Once it is free, the same configuration raises and binds it.
out=$(ws "$FERROWICK" tunnel up t1 2>&1); rc=$?
check "a freed listen port: raises" test "$rc" = 0
# The engine binds on its own time, just after it answers.
check "a freed listen port: the engine holds it" poll 100 ws sh -c 'ss -Hlun "sport = :40000" | grep -q .'
out=$(ws "$FERROWICK" tunnel down t1 2>&1); rc=$?
check "a freed listen port: the tunnel drops" test "$rc" = 0
must ws rm /etc/wireguard/t1.conf
check "no engine is left" engines_gone

# --- The configuration every case above started from raises, and drops.
out=$(ws "$FERROWICK" tunnel up wg0 2>&1); rc=$?
check "the unchanged configuration raises" test "$rc" = 0
check "and says so" test "$out" = "wg0 is up on wg0"
out=$(ws "$FERROWICK" tunnel down wg0 2>&1); rc=$?
check "and drops" test "$rc" = 0

finish
