#!/usr/bin/env bash
# The test harness itself: the pristine root fails a suite that leans on a
# folder made by hand, tools/harness/fresh-dir makes one without touching the
# machine's tree, the fake AWS, the network lab and a world each go away when
# the process that started them is killed, and tools/harness/test-run names and
# removes what a suite leaves behind. Needs root; exits 77 (skipped)
# otherwise.
# shellcheck disable=SC2016  # scripts for other shells, quoted on purpose
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
T=$ROOT/tools/harness CLOUD=$ROOT/tools/cloud LAB=$ROOT/tools/lab/netlab
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for mount and network namespaces"; exit 77; }

# shellcheck source=tests/support/checks.sh
. "$ROOT/tests/support/checks.sh"
gone() { ! kill -0 "$1" 2>/dev/null; }
# until_ok SECONDS COMMAND...: retries COMMAND every 0.2 s until it succeeds.
until_ok() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do [[ $(date +%s) -lt $end ]] || return 1; sleep 0.2; done
}
private() { unshare --mount --propagation private "$@"; }

work=$(mktemp -d -t harness-XXXXXX) || exit 1
owners=()
cleanup() {
  local p
  for p in "${owners[@]}"; do kill -9 "$p" 2>/dev/null; done
  NETLAB_NAME=fwh$$ "$LAB" down >/dev/null 2>&1
  [[ -d $work/world ]] && "$CLOUD/fake-cloud" stop "$work/world" >/dev/null 2>&1
  [[ -d $work/aws ]] && "$CLOUD/fake-aws" stop "$work/aws"
  rm -rf "$work"
}
trap cleanup EXIT
# An owner to kill: a process that would otherwise outlive the check.
new_owner() { sleep 600 & owner=$!; owners+=("$owner"); }
kill_owner() { kill -9 "$owner"; wait "$owner" 2>/dev/null; }

# ---- The pristine root and folders made by a suite ----------------------------------------
had_libexec=no
[[ -e /usr/local/libexec ]] && had_libexec=yes
check "the pristine root's four folders start empty" \
  "$T/pristine-root" sh -c '[ -z "$(find /usr/local /opt /etc/systemd/system /etc/sudoers.d -mindepth 1)" ]'
# A folder made by hand, planted in a namespace of this test's so that the
# machine keeps its tree: a suite that mounts over it passes outside the
# pristine root and fails inside it, as on a new machine.
planted='"$1/fresh-dir" /usr/local/libexec/planted-by-hand && umount /usr/local/libexec/planted-by-hand'
check "the planted folder is there to lean on" \
  private sh -euc "$planted"' && mount -t tmpfs tmpfs /usr/local/libexec/planted-by-hand' sh "$T"
check "the pristine root fails a suite that mounts over a planted folder" fails \
  private sh -euc "$planted"' && "$1/pristine-root" unshare --mount --propagation private \
                     mount -t tmpfs tmpfs /usr/local/libexec/planted-by-hand 2>/dev/null' sh "$T"
check "a suite that makes the folder itself passes there" \
  "$T/pristine-root" unshare --mount --propagation private sh -euc \
  '"$1/fresh-dir" /usr/local/libexec/ferrowick && touch /usr/local/libexec/ferrowick/f' sh "$T"
check "fresh-dir makes a folder under a missing parent, and a file in it" \
  private sh -euc '"$1/fresh-dir" -m 0700 "$2/a/b" && touch "$2/a/b/f" && [ "$(stat -c %a "$2/a/b")" = 700 ]' sh "$T" "$work/none"
check "the machine's tree is as it was" test "$([[ -e /usr/local/libexec ]] && echo yes || echo no)" = "$had_libexec"
check "and holds nothing fresh-dir made" test ! -e "$work/none"

# ---- A mount namespace bound to a file ------------------------------------------------
# Namespace ids come from per-CPU batches: a namespace made on one CPU may
# carry a lower id than an older one made on another, and the kernel then
# refuses to bind it there as a loop. Every pair of CPUs (up to four) is
# tried: the binding namespace made on the first, the new one on the second.
bound='mkdir "$1/ns" && mount -t tmpfs tmpfs "$1/ns" && mount --make-private "$1/ns" && cd /usr/share &&
  taskset -c "$2" "$3/mount-ns" "$1/ns/f" sh -c "[ \"\$(pwd)\" = /usr/share ] && mount -t tmpfs tmpfs /mnt" &&
  nsenter --mount="$1/ns/f" findmnt /mnt >/dev/null && ! findmnt /mnt >/dev/null'
cpus=$(nproc --all); (( cpus > 4 )) && cpus=4
for ((outer = 0; outer < cpus; outer++)); do
  for ((inner = 0; inner < cpus; inner++)); do
    mkdir "$work/cpu$outer$inner"
    check "a namespace bound to a file, made on CPU $inner from one made on CPU $outer, holds what its command mounted" \
      taskset -c "$outer" unshare --mount --propagation private sh -euc "$bound" sh "$work/cpu$outer$inner" "$inner" "$T"
  done
done

# ---- Fixtures go when their owner is killed -------------------------------------------
new_owner
url=$(FAKE_AWS_OWNER=$owner "$CLOUD/fake-aws" start "$work/aws")
check "the fake AWS starts" test $? -eq 0
server=$(cat "$work/aws/pid" 2>/dev/null) watcher=$(cat "$work/aws/watch" 2>/dev/null)
check "it answers" curl -sf -o /dev/null "$url/moto-api/"
kill_owner
check "it stops when its owner is killed" until_ok 15 gone "$server"
check "and its watcher with it" until_ok 5 gone "${watcher:-0}"
new_owner
FAKE_AWS_OWNER=$owner "$CLOUD/fake-aws" start "$work/aws" >/dev/null
watcher=$(cat "$work/aws/watch" 2>/dev/null)
check "the fake AWS stops the ordinary way" "$CLOUD/fake-aws" stop "$work/aws"
check "and dismisses its watcher" until_ok 5 gone "${watcher:-0}"
kill_owner

new_owner
NETLAB_NAME=fwh$$ NETLAB_OWNER=$owner "$LAB" up >/dev/null
check "the network lab comes up" test $? -eq 0
check "its namespaces are there" test -e "/run/netns/fwh$$-ws"
kill_owner
check "it is taken down when its owner is killed" until_ok 15 test ! -e "/run/netns/fwh$$-ws" -a ! -e "/run/fwh$$"

new_owner
FAKE_CLOUD_OWNER=$owner "$CLOUD/fake-cloud" start "$work/world" >/dev/null
check "a world starts" test $? -eq 0
serve=$(cat "$work/world/pid" 2>/dev/null) moto=$(cat "$work/world/aws/pid" 2>/dev/null)
prefix=$(cat "$work/world/prefix" 2>/dev/null)
check "its workstation is there" test -e "/run/netns/$prefix-ws"
kill_owner
world_gone() {
  gone "$serve" && gone "$moto" && ! ip netns list 2>/dev/null | grep -q "^$prefix-" &&
    ! findmnt -rn -o TARGET | grep -qF "$work/world/"
}
check "the world is stopped when its owner is killed: its processes, namespaces and mounts" until_ok 90 world_gone

# ---- What a suite leaves behind fails the run -----------------------------------------
mkdir -p "$work/leaves" "$work/clean"
cat > "$work/leaves/CTestTestfile.cmake" <<CMAKE
add_test(passes "true")
add_test(leaves_a_server "sh" "-c" "setsid sleep 611 </dev/null >/dev/null 2>&1 & true")
add_test(leaves_a_namespace "ip" "netns" "add" "fwh$$-left")
CMAKE
echo 'add_test(passes "true")' > "$work/clean/CTestTestfile.cmake"
TEST_RUN_GRACE=2 "$T/test-run" "$work/leaves" > "$work/leaves.out" 2>&1
check "a run whose suites all pass still fails when they leave things behind" test $? -ne 0
check "it names the process" grep -q "still runs: sleep 611" "$work/leaves.out"
check "it names the namespace" grep -q "network namespace fwh$$-left is still there" "$work/leaves.out"
check "and removes them" fails pgrep -f -x "sleep 611"
TEST_RUN_GRACE=2 "$T/test-run" "$work/clean" > "$work/clean.out" 2>&1
check "a clean run passes" test $? -eq 0

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
