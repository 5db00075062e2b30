#!/usr/bin/env bash
# Root runs no engine that another user could change. The privileged helper
# runs as root through a sudoers rule that asks for no password, so an engine
# it took from a place a user can write would be a password-free way to root.
# In the workstation, as root, with the search rules the Mac uses: a user's
# engine is planted wherever the search looks (beside the program, in its
# bundle's Resources, in a checkout's third_party, under
# /usr/local/lib/ferrowick, in the installed app, on PATH) in each way a user
# could own it; `tunnel up` refuses, runs none of them, and says which and why
# and what to run. A root-owned engine beside the helper, as the installer
# puts it, is then the one run. Needs root; exits 77 (skipped) otherwise.
set -uo pipefail

FERROWICK=$(realpath "${1:?usage: engine_trust_test.sh PATH/TO/ferrowick}") || exit 1
. "$(dirname "$0")/common.sh" fwe

nobody=$(id -u nobody) || stop "needs the user nobody"
engine=$(command -v "$WIREGUARD_GO") || stop "finding the engine"
must "$LAB" pair >/dev/null
# The places the search looks, fresh and root's in the workstation alone.
must ws "$ROOT/tools/harness/fresh-dir" /usr/local /opt

# The program as an app bundle holds it, in root's own directories.
app=/opt/Ferrowick.app/Contents
must ws install -d -m 0755 "$app/MacOS" "$app/Resources" "$app/third_party" /usr/local/lib/ferrowick /opt/ferrowick /opt/userbin
must ws install -m 0755 "$FERROWICK" "$app/MacOS/ferrowick"

# plant PATH OWNER MODE [DIR_OWNER DIR_MODE]: an engine that records that it
# ran and starts nothing, with the owner and mode given, and its directory's.
plant() {
  local path=$1 owner=$2 mode=$3 dir
  dir=$(dirname "$1")
  ws sh -euc 'printf "#!/bin/sh\necho \"\$0\" >> /run/planted-ran\nexit 1\n" > "$1"
              chown "$2" "$1"; chmod "$3" "$1"
              [ -z "$4" ] || { chown "$4" "$6"; chmod "$5" "$6"; }' sh "$path" "$owner" "$mode" "${4:-}" "${5:-}" "$dir" ||
    stop "planting $path"
}
plant "$app/MacOS/wireguard-go" nobody 0755                      # the user's file
plant "$app/Resources/wireguard-go" root 0775                     # its group may write it
plant "$app/third_party/wireguard-go" root 0757                   # everyone may write it
plant /usr/local/lib/ferrowick/wireguard-go root 0755 nobody 0755 # root's file in the user's folder (Homebrew's /usr/local)
plant /opt/ferrowick/wireguard-go root 0755 root 0777             # a folder everyone may write
plant /opt/userbin/wireguard-go root 0755                         # root's own, but on PATH

up() {  # up: `tunnel up wg0` as root, PATH led by the user's folder; $out, $err, $rc
  out=$(ws env PATH="/opt/userbin:$PATH" "$app/MacOS/ferrowick" tunnel up wg0 2>"$work/stderr"); rc=$?
  err=$(cat "$work/stderr")
}

up
check "refused: exits 1" test "$rc" = 1
check "refused: prints nothing on standard output" test -z "$out"
want=$'\n\xe2\x9c\x97 '"refusing to run wireguard-go as root: no engine found is root's alone:
  · $app/MacOS/wireguard-go: $app/MacOS/wireguard-go is owned by uid $nobody, not root
  · $app/Resources/wireguard-go: $app/Resources/wireguard-go can be written by its group (gid 0)
  · $app/third_party/wireguard-go: $app/third_party/wireguard-go can be written by every user
  · /usr/local/lib/ferrowick/wireguard-go: /usr/local/lib/ferrowick is owned by uid $nobody, not root
  · /opt/ferrowick/wireguard-go: /opt/ferrowick can be written by every user
  · /opt/userbin/wireguard-go: found on PATH, which root does not search

  As root, only an engine that root owns, in directories only root can
  change, is run, and never one from PATH: any other could be swapped by
  another user and then run as root without a password. The installer
  puts one at /usr/local/libexec/ferrowick/wireguard-go: run \`ferrowick install\` again,
  or only its root stage, \`sudo ferrowick install --stage root\`."
check "refused: names each engine found, why, and what to run" test "$err" = "$want"
[[ $err == "$want" ]] || diff <(echo "$want") <(echo "$err") >&3
check "refused: none of the planted engines ran" fails ws test -e /run/planted-ran
check "refused: no engine runs" test "$(engines_in_ws)" = 0
check "refused: no device" fails ws ip link show wg0

# The place beside the helper, which root's search tries first, holds no
# better: a user's engine there is refused like the others.
must ws install -d -m 0755 /usr/local/libexec/ferrowick
plant /usr/local/libexec/ferrowick/wireguard-go nobody 0755
up
check "a user's engine beside the helper: refused" test "$rc" = 1
check "a user's engine beside the helper: says so" grep -qF "· /usr/local/libexec/ferrowick/wireguard-go: /usr/local/libexec/ferrowick/wireguard-go is owned by uid $nobody, not root" <<<"$err"
check "a user's engine beside the helper: not run" fails ws test -e /run/planted-ran

# Root's engine beside the helper, as the installer's root stage puts it.
must ws install -m 0755 -o root -g root "$engine" /usr/local/libexec/ferrowick/wireguard-go
up
check "root's own engine: tunnel up exits 0" test "$rc" = 0
[[ $rc == 0 ]] || printf '  stderr: %s\n' "$err" >&3
check "root's own engine: one engine runs" test "$(engines_in_ws)" = 1
running=""
for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && running=$(readlink "/proc/$pid/exe")
done
check "root's own engine: it is the one beside the helper" test "$running" = /usr/local/libexec/ferrowick/wireguard-go
check "root's own engine: none of the planted engines ran" fails ws test -e /run/planted-ran
check "root's own engine: the tunnel carries traffic" ws ping -q -c 1 -W 2 10.100.0.1
ws "$app/MacOS/ferrowick" tunnel down wg0 >/dev/null
check "tunnel down exits 0" test $? -eq 0

finish
