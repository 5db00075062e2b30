#!/usr/bin/env bash
# The install rules against the paths the program expects. This build is
# installed with `cmake --install` under the default prefix into a throw-away
# DESTDIR, and each piece must land where the program's own layout
# (`ferrowick-docgen layout`) says it looks: the program, the engine's place,
# the helper's folder and the app; the man page and the completions go where
# man and the shells look; nothing may land outside the prefix and the app's
# place.
#
#   install_layout_test.sh BUILD_DIR FERROWICK_DOCGEN
set -euo pipefail

build=$1
docgen=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

layout=$("$docgen" layout) || { echo "FAIL: ferrowick-docgen layout exited $?" >&2; exit 1; }
get() { sed -n "s/^$1=//p" <<<"$layout"; }
program=$(get program)
engine=$(get engine)
helper=$(get helper)
app=$(get app)
for v in program engine helper app; do
  [[ ${!v} == /* ]] || { echo "FAIL: the layout names no absolute $v path: '${!v}'" >&2; exit 1; }
done

if ! DESTDIR=$root cmake --install "$build" --prefix /usr/local >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

# A folder root alone may change: mode 0755 (the owner is the package's
# business; tests/deb_package_test.sh checks it).
root_folder() {
  local what=$1 dir=$2
  if [[ ! -d $root$dir || -L $root$dir ]]; then
    fail "$what: $dir is not installed as a folder"
    return
  fi
  local mode
  mode=$(stat -c %a "$root$dir") || { fail "stat $dir"; return; }
  [[ $mode == 755 ]] || fail "$what: $dir has mode $mode, want 755"
}

# The program, as the user runs it.
if [[ -f $root$program && -x $root$program ]]; then
  want=$("$build/ferrowick" version) || fail "the built program's version exited $?"
  out=$("$root$program" version) || fail "$program version exited $?"
  [[ -n ${want:-} && ${out:-} == "${want:-}" ]] || fail "$program version printed '${out:-}', the build '${want:-}'"
else
  fail "no executable program at $program"
fi

# The engine's place, and the link to a dependency's engine when one is configured.
root_folder "the engine's place" "$(dirname "$engine")"
want_engine=$(cache FERROWICK_ENGINE)
if [[ -n $want_engine ]]; then
  target=$(readlink "$root$engine") || fail "$engine is not a link"
  [[ ${target:-} == "$want_engine" ]] || fail "$engine points at '${target:-}', want $want_engine"
elif [[ -e $root$engine || -L $root$engine ]]; then
  fail "$engine is installed although no engine was configured"
fi

# The helper's folder: made by the package, filled by the installer's root
# stage, so empty here.
root_folder "the helper's folder" "$(dirname "$helper")"
if [[ -d $root$(dirname "$helper") ]] && [[ -n $(ls -A "$root$(dirname "$helper")") ]]; then
  fail "the helper's folder is not empty: $(ls -A "$root$(dirname "$helper")")"
fi

# The app, where the program and its own desktop entry look for it.
if [[ $(cache FERROWICK_APP) == ON ]]; then
  [[ -f $root$app/Ferrowick && -x $root$app/Ferrowick ]] || fail "no executable app at $app/Ferrowick"
  for entry in "$app/ferrowick.desktop" /usr/local/share/applications/ferrowick.desktop; do
    if [[ -f $root$entry ]]; then
      exec_line=$(grep '^Exec=' "$root$entry") || fail "$entry has no Exec line"
      [[ ${exec_line:-} == "Exec=$app/Ferrowick" ]] || fail "$entry runs '${exec_line:-}', not the installed app"
    else
      fail "no desktop entry at $entry"
    fi
  done
fi

# The man page and the completions, where man and each shell look for them.
man_page=ferrowick.1
[[ $(cache FERROWICK_MAN_GZIP) == ON ]] && man_page=ferrowick.1.gz
for pair in "$man_page:/usr/local/share/man/man1/$man_page" \
  "ferrowick.bash:/usr/local/share/bash-completion/completions/ferrowick" \
  "_ferrowick:/usr/local/share/zsh/site-functions/_ferrowick" \
  "ferrowick.fish:/usr/local/share/fish/vendor_completions.d/ferrowick.fish"; do
  built=$build/docs/${pair%%:*} installed=${pair#*:}
  cmp -s "$built" "$root$installed" || fail "$installed is not the build's ${pair%%:*}"
done

# Nothing outside the prefix and the app's place.
while IFS= read -r -d '' path; do
  rel=${path#"$root"}
  case $rel in
    /usr/local/* | "$app" | "$app"/*) ;;
    *) fail "installed outside the prefix and the app's place: $rel" ;;
  esac
done < <(find "$root" -mindepth 1 \( -type f -o -type l \) -print0)

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install layout: every piece where the program looks for it"
