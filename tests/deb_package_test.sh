#!/usr/bin/env bash
# The Debian package, built by CPack from this build as `make package` builds
# it, then installed and purged with the machine's dpkg in a throw-away root:
# a private mount namespace whose /usr/local, /opt and lintian's overrides
# folder start empty and whose dpkg database is a copy, so that dpkg sees the
# machine's real dependencies (wireguard-go, sudo, the libraries) installed
# and nothing it writes reaches the machine. Checked: the control fields
# (dependencies, no maintainer script), lintian, the program and its man page
# from the installed tree, the folders the installer relies on (the helper's,
# the engine's) with their owner and mode, and a purge that leaves nothing.
# Needs root (mounts); skips (77) otherwise.
#
#   deb_package_test.sh SOURCE_DIR BUILD_DIR FERROWICK_DOCGEN
set -uo pipefail

source_dir=$1
build=$2
docgen=$3
. "$source_dir/tests/support/checks.sh"
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root for a mount namespace" >&2; exit 77; }
for tool in cpack dpkg dpkg-deb lintian unshare man; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The package, as `make package` makes it (cpack over this build's install rules).
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack failed" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
check "cpack wrote one package" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}" || stopped_here
deb=${debs[0]}

# Its file is the one the README tells apt to install.
readme_deb=$(grep -o 'apt install \./ferrowick_[^ ]*\.deb' "$source_dir/README.md" | head -n 1) || true
check "the README installs the package file cpack writes ($(basename "$deb"))" \
  test "${readme_deb#apt install ./}" = "$(basename "$deb")"

# The control fields: what it needs on the machine, and no script run at install.
depends=$(dpkg-deb -f "$deb" Depends) || stopped_here
for want in wireguard-go wireguard-tools sudo libssl3 libcurl4 libc6 libqt6widgets6; do
  check "it depends on $want" grep -qE "(^|, )$want( |,|$)" <<<"$depends"
done
dpkg-deb --ctrl-tarfile "$deb" >"$work/control.tar" || stopped_here
tar -tf "$work/control.tar" >"$work/control.list" || stopped_here
check "it carries no maintainer script or debconf question (nothing runs, nothing asks)" \
  fails grep -qE '(^|/)(preinst|postinst|prerm|postrm|config|templates)$' "$work/control.list"

# lintian: nothing at error or warning level; what stays is explained in
# packaging/debian/lintian-overrides, which the package carries.
lintian --no-cfg --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
rc=$?
check "lintian passes it" test "$rc" -eq 0 || sed 's/^/  /' "$work/lintian.log" >&3

# The throw-away root. In it: install, use, purge, and the listings to compare.
layout=$("$docgen" layout) || stopped_here
want_version=$("$build/ferrowick" version) || stopped_here
cat >"$work/inside.sh" <<'EOF'
set -uo pipefail
work=$1 deb=$2 source_dir=$3
"$source_dir/tools/harness/fresh-dir" /usr/local /opt /usr/share/lintian/overrides || exit 10
cp -a /var/lib/dpkg "$work/dpkg" || exit 11
mount --bind "$work/dpkg" /var/lib/dpkg || exit 12
listing() { find /usr/local /opt /usr/share/lintian/overrides -printf '%p %M %u:%g %l\n' | sort; }
listing >"$work/before" || exit 13
dpkg --log=/dev/null -i "$deb" </dev/null >"$work/dpkg-install.log" 2>&1
echo $? >"$work/install.rc"
listing >"$work/installed" || exit 14
readlink -f /usr/local/lib/ferrowick/wireguard-go >"$work/engine" 2>&1
env PATH=/usr/local/bin:/usr/bin:/bin ferrowick version >"$work/version.out" 2>&1
echo $? >"$work/version.rc"
env PATH=/usr/local/bin:/usr/bin:/bin ferrowick --help >"$work/help.out" 2>&1
echo $? >"$work/help.rc"
env PATH=/usr/local/bin:/usr/bin:/bin MANPATH= man -w ferrowick >"$work/man.out" 2>&1
dpkg --log=/dev/null --purge ferrowick </dev/null >"$work/dpkg-purge.log" 2>&1
echo $? >"$work/purge.rc"
listing >"$work/after" || exit 15
dpkg-query -W ferrowick >/dev/null 2>&1
echo $? >"$work/query.rc"
ls /var/lib/dpkg/info | grep '^ferrowick\.' >"$work/info-left"
exit 0
EOF
unshare --mount --propagation private bash "$work/inside.sh" "$work" "$deb" "$source_dir"
rc=$?
check "the throw-away root was made and taken down" test "$rc" -eq 0 || stopped_here
get() { sed -n "s/^$1=//p" <<<"$layout"; }

check "dpkg installs it without a question" test "$(cat "$work/install.rc")" = 0 ||
  sed 's/^/  /' "$work/dpkg-install.log" >&3
check "ferrowick version runs from the installed tree" test "$(cat "$work/version.rc")" = 0
check "it reports this build ($want_version)" test "$(cat "$work/version.out")" = "$want_version"
check "ferrowick --help runs from the installed tree" test "$(cat "$work/help.rc")" = 0
check "the help lists the install flags" grep -q '^Flags for install:' "$work/help.out"
check "man finds its page" test "$(cat "$work/man.out")" = /usr/local/share/man/man1/ferrowick.1.gz

# The places the installer and the program rely on, root's and closed to others.
helper_dir=$(dirname "$(get helper)") engine_dir=$(dirname "$(get engine)") app_dir=$(get app)
stat_of() { awk -v p="$1" '$1 == p { print $2, $3 }' "$work/installed"; }
for spec in "$(get program):-rwxr-xr-x root:root" "$engine_dir:drwxr-xr-x root:root" \
  "$helper_dir:drwxr-xr-x root:root" "$app_dir:drwxr-xr-x root:root" "$app_dir/Ferrowick:-rwxr-xr-x root:root"; do
  path=${spec%%:*} want=${spec#*:}
  check "$path is $want" test "$(stat_of "$path")" = "$want"
done
check "the engine's place leads to Debian's wireguard-go" test "$(cat "$work/engine")" = /usr/bin/wireguard-go
check "the desktop entry is among the system's applications" \
  grep -qx "/usr/local/share/applications/ferrowick.desktop -rw-r--r-- root:root " "$work/installed"

# The purge leaves the root as it found it.
check "dpkg purges it" test "$(cat "$work/purge.rc")" = 0 || sed 's/^/  /' "$work/dpkg-purge.log" >&3
check "nothing is left under /usr/local, /opt or lintian's overrides" cmp -s "$work/before" "$work/after" ||
  diff "$work/before" "$work/after" | sed 's/^/  /' >&3
check "dpkg no longer knows it" test "$(cat "$work/query.rc")" != 0
check "dpkg kept none of its records" test ! -s "$work/info-left"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
