# A virtual display of the suite's own. Xvfb claims the number itself
# (-displayfd: it takes the first free display and writes its number back),
# so suites that run side by side never land on one display, as they could
# when each looked for a free number and started a server on it afterwards.
# shellcheck shell=bash

# start_xvfb LOG XVFB-ARGS...: starts Xvfb with XVFB-ARGS, its output in LOG;
# sets display (":N") and xvfb_pid, and returns once the server answers, or
# fails after 30 s saying why.
start_xvfb() {
  local log=$1 numfile n=""
  shift
  numfile=$(mktemp) || return 1
  Xvfb -displayfd 5 "$@" >"$log" 2>&1 5>"$numfile" &
  xvfb_pid=$!
  for _ in $(seq 300); do
    n=$(head -n 1 "$numfile")
    [[ -n $n ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$numfile"
  if [[ ! $n =~ ^[0-9]+$ ]]; then
    echo "Xvfb did not start: $(tail -n 3 "$log" 2>/dev/null)" >&2
    return 1
  fi
  display=:$n
  for _ in $(seq 300); do
    DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb on $display does not answer" >&2
  return 1
}
