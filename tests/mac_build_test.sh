#!/usr/bin/env bash
# The macOS build check (tools/checks/mac-build): a Linux-only call planted
# in a source fails its compile, and then the whole tree compiles and links
# for both of macOS's architectures.
#
#   mac_build_test.sh BUILD_DIR
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: mac_build_test.sh BUILD_DIR}
# shellcheck source=tests/support/checks.sh
. "$ROOT/tests/support/checks.sh"

zig=$("$ROOT/tools/deps" --zig) || { echo "the Zig toolchain could not be had"; stopped_here; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/headers" "$work/out" || exit 1

printf '#include <unistd.h>\nint planted() { int p[2]; return pipe2(p, 0); }\n' >"$work/planted.cpp" || exit 1
out=$(ZIG=$zig HEADERS=$work/headers "$ROOT/tools/checks/mac-build" --compile aarch64 "$work/out" "$work/planted.cpp")
check "a planted pipe2 fails the macOS compile" test $? -ne 0
check "and the failure names it" grep -q "undeclared identifier 'pipe2'" <<<"$out"

ZIG=$zig "$ROOT/tools/checks/mac-build" "$BUILD" >"$work/full" 2>&1
rc=$?
sed 's/^/  /' "$work/full"
check "the tree compiles and links for macOS" test "$rc" = 0

echo "$passed passed, $failed failed"
((failed == 0))
