#!/usr/bin/env bash
# The man page and the shell completions the build writes (ferrowick-docgen),
# against the program they describe: each must know every command and install
# flag that `ferrowick --help` lists, and every flag each other command lists
# with -h, and work in its own tool.
#
#   generated_docs_test.sh man|bash|zsh|fish DOCS_DIR FERROWICK
#
#   man    man -l renders the page (and its compressed copy) without a warning
#   bash   shellcheck passes the script, and the completion function, driven
#          with COMP_WORDS/COMP_CWORD, completes the cases below
#   zsh    zsh -n parses the script
#   fish   fish -n parses the script, and fish's own `complete -C` completes
#          the cases below
# A shell that is not installed skips (77).
set -euo pipefail

mode=$1
docs=$2
program=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$mode: ok"
  exit 0
}
oneline() { tr '\n' ' ' <<<"$1" | sed 's/ $//'; }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed" >&2; exit 77; }; }

# What the program itself lists: the described commands, and the install flags.
"$program" --help >"$tmp/help" || { echo "FAIL: $program --help exited $?" >&2; exit 1; }
mapfile -t commands < <(sed -n '3,/^$/s/^  \([a-z-]*\)  .*/\1/p' "$tmp/help")
mapfile -t flags < <(sed -n '/^Flags for install:/,$s/^  \(--[a-z-]*\).*/\1/p' "$tmp/help")
((${#commands[@]} > 0 && ${#flags[@]} > 0)) || { echo "FAIL: read no commands or flags from --help" >&2; exit 1; }
# Every other command's flags, from its own listing (-h), as "command flag"
# pairs; a one-letter flag is spelled with one dash.
command_flags=()
for c in "${commands[@]}"; do
  [[ $c == install ]] && continue
  "$program" "$c" -h </dev/null >"$tmp/listing" 2>&1 || continue
  head -n 1 "$tmp/listing" | grep -qx "Usage of $c:" || continue
  while read -r name; do
    if ((${#name} == 1)); then command_flags+=("$c -$name"); else command_flags+=("$c --$name"); fi
  done < <(sed -n 's/^  -\([a-z0-9-]*\).*/\1/p' "$tmp/listing")
done
((${#command_flags[@]} > 0)) || { echo "FAIL: read no command's flags from its -h" >&2; exit 1; }

# Cases: the words typed so far (the last one being completed, empty after a
# blank), then what must be offered, exactly, in any order.
cases=(
  "ferrowick tu|tunnel"
  "ferrowick ver|version"
  "ferrowick install --dom|--domain"
  "ferrowick --dom|--domain"
  "ferrowick --domain app.example.com --non-i|--non-interactive"
  "ferrowick install --stage |all deploy root finish"
  "ferrowick install --stage r|root"
  "ferrowick install --domain |"
  "ferrowick tunnel --dom|"
  "ferrowick regi|"
  "ferrowick uninstall --delete-s|--delete-stack"
  "ferrowick uninstall --dom|"
  "ferrowick wake --w|--wait"
)

case $mode in
  man)
    need man
    for page in "$docs/ferrowick.1" "$docs/ferrowick.1.gz"; do
      [[ -f $page ]] || { [[ $page == *.gz ]] && continue; fail "no man page at $page"; continue; }
      if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$tmp/page" 2>"$tmp/warnings"; then
        fail "man -l $page exited non-zero: $(cat "$tmp/warnings")"
        continue
      fi
      [[ ! -s $tmp/warnings ]] || fail "man -l $page warned: $(cat "$tmp/warnings")"
      # Rendered, a flag's dashes may be a hyphen or U+2010; compare without them.
      tr -d '\342\200\220-' <"$tmp/page" >"$tmp/plain"
      for c in "${commands[@]}"; do
        grep -qE "^ {7}${c//-/}( |$)" "$tmp/plain" || fail "$page lists no command $c"
      done
      for f in "${flags[@]}"; do
        grep -qE "^ {7}${f//-/}( |$)" "$tmp/plain" || fail "$page lists no flag $f"
      done
      # A command's flags, indented under it, in its paragraph.
      for pair in "${command_flags[@]}"; do
        c=${pair%% *} f=${pair#* }
        sed -n "/^ \{7\}$c\$/,/^ \{7\}[a-z]/p; /^ \{7\}$c /,/^ \{7\}[a-z]/p" "$tmp/plain" |
          grep -qE "^ {14}${f//-/}( |$)" || fail "$page lists no flag $f under $c"
      done
    done
    ;;

  bash)
    script=$docs/ferrowick.bash
    if command -v shellcheck >/dev/null; then
      shellcheck -s bash "$script" >"$tmp/err" 2>&1 || fail "shellcheck $script: $(cat "$tmp/err")"
    fi
    # Prints what the completion offers for the words, one a line, sorted.
    complete_bash() {
      local line=$1
      local -a words
      read -r -a words <<<"$line"
      [[ $line == *" " ]] && words+=("")
      bash --norc --noprofile -c '
        set -u
        source "$1" || exit 3
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
        _ferrowick ferrowick "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" || exit 4
        printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort
      ' bash "$script" "${words[@]}"
    }
    for c in "${cases[@]}"; do
      line=${c%%|*}
      want=$(tr ' ' '\n' <<<"${c#*|}" | sed '/^$/d' | sort)
      got=$(complete_bash "$line") || { fail "'$line': the completion function failed ($?)"; continue; }
      [[ $got == "$want" ]] || fail "'$line' offered [$(oneline "$got")], want [$(oneline "$want")]"
    done
    for c in "${commands[@]}"; do
      got=$(complete_bash "ferrowick $c") || { fail "'ferrowick $c' failed"; continue; }
      grep -qx -- "$c" <<<"$got" || fail "the command $c is not completed"
    done
    for f in "${flags[@]}"; do
      got=$(complete_bash "ferrowick install $f") || { fail "'ferrowick install $f' failed"; continue; }
      grep -qx -- "$f" <<<"$got" || fail "the flag $f is not completed after install"
    done
    for pair in "${command_flags[@]}"; do
      got=$(complete_bash "ferrowick $pair") || { fail "'ferrowick $pair' failed"; continue; }
      grep -qx -- "${pair#* }" <<<"$got" || fail "the flag ${pair#* } is not completed after ${pair%% *}"
    done
    ;;

  zsh)
    need zsh
    script=$docs/_ferrowick
    zsh -n "$script" 2>"$tmp/err" || fail "zsh -n $script: $(cat "$tmp/err")"
    head -n 1 "$script" | grep -qx '#compdef ferrowick' || fail "$script does not start with #compdef ferrowick"
    for c in "${commands[@]}"; do grep -q "^    '$c:" "$script" || fail "$script has no command $c"; done
    for f in "${flags[@]}"; do grep -qE "^    '$f(=?\\[)" "$script" || fail "$script has no flag $f"; done
    for pair in "${command_flags[@]}"; do
      c=${pair%% *} f=${pair#* }
      sed -n "/^  flags_${c//-/_}=(/,/^  )/p" "$script" | grep -qE "^    '$f(=?\\[)" ||
        fail "$script has no flag $f for $c"
    done
    ;;

  fish)
    need fish
    script=$docs/ferrowick.fish
    fish -n "$script" 2>"$tmp/err" || fail "fish -n $script: $(cat "$tmp/err")"
    # fish's completion of a command line: the candidates alone, sorted.
    complete_fish() {
      # shellcheck disable=SC2016 # fish's own variables, expanded by fish
      HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data \
        fish --no-config -c 'source $argv[1]; or exit 3; complete -C $argv[2]' "$script" "$1" | cut -f1 | sort
    }
    for c in "${cases[@]}"; do
      line=${c%%|*}
      want=$(tr ' ' '\n' <<<"${c#*|}" | sed '/^$/d' | sort)
      got=$(complete_fish "$line") || { fail "'$line': fish failed ($?)"; continue; }
      # Where no candidate is wanted, fish may still offer files; only flags
      # and commands of ours must not appear.
      if [[ -z $want ]]; then
        if grep -qxF -f <(printf '%s\n' "${commands[@]}" "${flags[@]}") <<<"$got"; then
          fail "'$line' offered [$(oneline "$got")], want none of ours"
        fi
      else
        [[ $got == "$want" ]] || fail "'$line' offered [$(oneline "$got")], want [$(oneline "$want")]"
      fi
    done
    for f in "${flags[@]}"; do
      got=$(complete_fish "ferrowick install $f") || { fail "'ferrowick install $f' failed"; continue; }
      grep -qx -- "$f" <<<"$got" || fail "fish does not complete the flag $f after install"
    done
    for pair in "${command_flags[@]}"; do
      got=$(complete_fish "ferrowick $pair") || { fail "'ferrowick $pair' failed"; continue; }
      grep -qx -- "${pair#* }" <<<"$got" || fail "fish does not complete the flag ${pair#* } after ${pair%% *}"
    done
    ;;

  *)
    echo "usage: generated_docs_test.sh man|bash|zsh|fish DOCS_DIR FERROWICK" >&2
    exit 2
    ;;
esac
finish
