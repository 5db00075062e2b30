#!/usr/bin/env bash
# tools/checks/portability on small planted trees: each case is one file, the
# exit status the check must give, and the FILE:LINE: NAME it must print.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
check="$here/tools/checks/portability"
work=$(mktemp -d) || { echo "mktemp failed"; exit 1; }
trap 'rm -rf "$work"' EXIT
failures=0

# case name | file | content (printf format) | status | expected line ("" for none)
run_case() {
  local name=$1 file=$2 content=$3 want=$4 expect=$5
  local tree="$work/$name"
  mkdir -p "$tree/tools/checks" "$tree/$(dirname "$file")" || { echo "FAIL $name: mkdir"; failures=$((failures + 1)); return; }
  cp "$here/tools/checks/linux-only-names" "$tree/tools/checks/" || { echo "FAIL $name: cp"; failures=$((failures + 1)); return; }
  # shellcheck disable=SC2059
  printf "$content" >"$tree/$file" || { echo "FAIL $name: write"; failures=$((failures + 1)); return; }
  local out status
  out=$("$check" "$tree" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: exit status $status, want $want; output:"; echo "$out"
    failures=$((failures + 1))
  elif [ -n "$expect" ] && ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL $name: output lacks \"$expect\":"; echo "$out"
    failures=$((failures + 1))
  elif [ -z "$expect" ] && [ -n "$out" ]; then
    echo "FAIL $name: unexpected output:"; echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case planted-pipe2  src/sys/p.cpp '#include <unistd.h>\n\n  if (::pipe2(p, O_CLOEXEC) != 0) return;\n' 1 'src/sys/p.cpp:3: pipe2'
run_case in-cmd         cmd/ferrowick/x.h 'auto f = "/proc/self/status";\n' 1 'cmd/ferrowick/x.h:1: /proc/'
run_case prefix-word    src/a/e.cpp 'int e;\nint n = epoll_wait(e, 0, 0, 0);\n' 1 'src/a/e.cpp:2: epoll_wait'
run_case linux-backend  src/platform/linux_x.cpp 'int r = pipe2(p, 0); auto s = "/proc/self/exe";\n' 0 ''
run_case part-of-a-word src/setup/s.cpp 'long m = sysconf(_SC_HOST_NAME_MAX) + _POSIX_HOST_NAME_MAX + my_pipe2x;\n' 0 ''
run_case own-ifdef      src/t/u.cpp '#ifdef MSG_NOSIGNAL\nint f = MSG_NOSIGNAL;\n#else\nint f = 0;\n#endif\n' 0 ''
run_case else-branch    src/t/u.cpp '#ifdef SO_NOSIGPIPE\nint f = 0;\n#else\nint f = MSG_NOSIGNAL;\n#endif\n' 1 'src/t/u.cpp:4: MSG_NOSIGNAL'
run_case other-ifdef    src/t/v.cpp '#ifdef __APPLE__\n#else\n#ifdef FOO\nint r = getrandom(b, 32, 0);\n#endif\n#endif\n' 1 'src/t/v.cpp:4: getrandom'
run_case empty-tree     README '' 2 'no C++ sources'

# And the checkout itself is clean.
if out=$("$check" "$here" 2>&1); then
  echo "ok   tree"
else
  echo "FAIL tree: exit status $?:"; echo "$out"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
