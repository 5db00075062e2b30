# Sourced by the lab scripts after they set FERROWICK: the check bookkeeping,
# the two hosts, a scratch directory, and a lab built now and torn down (with
# the scratch directory) on exit. Skips (77) without root.
#
#   . "$(dirname "$0")/common.sh" PREFIX   the lab is named PREFIX plus this pid
# shellcheck shell=bash disable=SC2034

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LAB="$ROOT/tools/lab/netlab"
export NETLAB_NAME=$1$$

[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for the network lab"; exit 77; }
command -v wg >/dev/null || { echo "wg (wireguard-tools) is missing"; exit 1; }

# shellcheck source=tests/support/checks.sh
. "$ROOT/tests/support/checks.sh"
finish() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}
stop() {  # stop WHAT: a step the rest depends on failed
  failed=$((failed + 1))
  echo "FAILED (stopping): $1" >&3
  stopped_here
}
must() { "$@" || stop "$*"; }  # must COMMAND...

engines_in_ws() {  # how many wireguard-go processes run in the workstation
  local n=0 pid
  for pid in $(ip netns pids "$NETLAB_NAME-ws"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && n=$((n + 1))
  done
  echo "$n"
}
# engines_gone: waits up to 10 s for the workstation's engines to exit (a
# tunnel is down once its device goes; its engine may end a moment later).
engines_gone() { poll 50 eval '[[ $(engines_in_ws) == 0 ]]'; }

gw() { "$LAB" exec gw "$@"; }
ws() { "$LAB" exec ws "$@"; }

work=$(mktemp -d)
trap '"$LAB" down; rm -rf "$work"' EXIT
"$LAB" up >/dev/null || { echo "the lab would not come up"; exit 1; }
WIREGUARD_GO=wireguard-go
[[ -x $ROOT/third_party/wireguard-go ]] && WIREGUARD_GO=$ROOT/third_party/wireguard-go
export WIREGUARD_GO
