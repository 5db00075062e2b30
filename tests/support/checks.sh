# The bookkeeping every shell suite shares: each check's verdict on the
# suite's own output (descriptor 3, so that it shows even when the checked
# command's output is sent elsewhere) and the counts the suite's tally reads.
# shellcheck shell=bash disable=SC2034

exec 3>&1
passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...: returns the command's success
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $what" >&3
  else failed=$((failed + 1)); echo "FAILED: $what" >&3; return 1; fi
}
fails() { ! "$@"; }
# poll TRIES COMMAND...: retries COMMAND every 0.2 s until it succeeds. Waits
# are generous: on a loaded two-core machine processes start and end late.
poll() { local _; for _ in $(seq "$1"); do "${@:2}" && return 0; sleep 0.2; done; return 1; }
# The tally of a suite that cannot go on, and its end.
stopped_here() {
  echo "$passed passed, $failed failed; the suite stopped there, and what follows it did not run"
  exit 1
}
