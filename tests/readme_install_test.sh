#!/usr/bin/env bash
# The README's lines that put the program on a machine, run as a Mac runs
# them: through stand-ins for macOS's own `install` and `mkdir`, which refuse
# the GNU options the Mac's tools do not have (`install -D`, `-t`, long
# options) and, like the Mac's `install`, make no folder for a file. The
# machine starts with nothing under /usr/local, as an Apple-silicon Mac may.
# Paths are taken under a scratch root; `make` and `sudo` only pass through.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tests/support/checks.sh"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fake=$work/machine bin=$work/bin
mkdir -p "$fake" "$bin" "$work/checkout/build" "$work/checkout/third_party" || exit 1
printf 'program\n' > "$work/checkout/build/ferrowick" || exit 1
printf 'engine\n' > "$work/checkout/third_party/wireguard-go" || exit 1

# The commands of the shell blocks under "Building from source" in the
# "Putting it on a machine" section (above it are the packages' lines).
block=$(awk '/^### Putting it on a machine/ { section = 1; next }
             section && /^### / { exit }
             section && /^#### Building from source/ { on = 1; next }
             on && /^```sh/ { code = 1; next }
             on && /^```/ { code = 0; next }
             code { print }' "$ROOT/README.md") || exit 1
check "the README has the lines" test -n "$block"

cat > "$bin/at" <<EOF2 || exit 1
#!/bin/sh
# A machine path under the scratch machine.
case \$1 in /*) echo "$fake\$1" ;; *) echo "\$1" ;; esac
EOF2
cat > "$bin/install" <<'EOF2' || exit 1
#!/usr/bin/env bash
# install(1) as macOS has it: install [-bCcpSsUv] [-B suffix] [-f flags] [-g group] [-m mode] [-o owner] file ... target
echo "install $*" >> "$LOG"
dirs=no
while getopts ":bB:Ccdf:g:Mm:o:pSsUv" opt; do
  case $opt in
    d) dirs=yes ;;
    \?) echo "install: illegal option -- $OPTARG" >&2; exit 64 ;;
    :) echo "install: option requires an argument -- $OPTARG" >&2; exit 64 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $dirs == yes ]]; then
  for d in "$@"; do mkdir -p "$(at "$d")" || exit 71; done
  exit 0
fi
[[ $# -ge 2 ]] || { echo "usage: install [-bCcpSsUv] ... file1 file2" >&2; exit 64; }
dest=$(at "${@: -1}")
[[ -d $dest || -d $(dirname "$dest") ]] || { echo "install: ${*: -1}: No such file or directory" >&2; exit 71; }
cp "${@:1:$#-1}" "$dest"
EOF2
cat > "$bin/mkdir" <<'EOF2' || exit 1
#!/usr/bin/env bash
# mkdir(1) as macOS has it: mkdir [-pv] [-m mode] directory_name ...
echo "mkdir $*" >> "$LOG"
parents=()
while getopts ":m:pv" opt; do
  case $opt in
    p) parents=(-p) ;;
    \?) echo "mkdir: illegal option -- $OPTARG" >&2; exit 64 ;;
    *) ;;
  esac
done
shift $((OPTIND - 1))
for d in "$@"; do /bin/mkdir "${parents[@]}" "$(at "$d")" || exit 1; done
EOF2
printf '#!/bin/sh\necho "make $*" >> "$LOG"\n' > "$bin/make" || exit 1
printf '#!/bin/sh\nexec "$@"\n' > "$bin/sudo" || exit 1
chmod +x "$bin"/* || exit 1

# The stand-ins themselves: each refuses the GNU form, and install makes no folder.
export LOG=$work/log PATH="$bin:$PATH"
check "the stand-in install refuses -D" fails install -D -m 0755 /dev/null /usr/local/x/y 2>/dev/null
check "the stand-in install refuses long options" fails install --mode=0755 /dev/null /usr/local/y 2>/dev/null
check "the stand-in install makes no folder for a file" fails install -m 0755 /dev/null /usr/local/z/y 2>/dev/null
check "the stand-in mkdir refuses --parents" fails mkdir --parents /usr/local/w 2>/dev/null

# The README's lines, in a checkout, stopping at the first that fails.
(cd "$work/checkout" && bash -e -o pipefail -c "$block") 2>"$work/err"
rc=$?
check "the README's lines run on a Mac's tools" test "$rc" = 0
[[ $rc == 0 ]] || { echo "  exit $rc:" >&3; cat "$work/err" >&3; }
check "the program is at /usr/local/bin/ferrowick" test "$(cat "$fake/usr/local/bin/ferrowick" 2>/dev/null)" = program
check "the engine is at /usr/local/lib/ferrowick/wireguard-go" \
  test "$(cat "$fake/usr/local/lib/ferrowick/wireguard-go" 2>/dev/null)" = engine

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
