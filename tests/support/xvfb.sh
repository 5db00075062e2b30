# A virtual display of the suite's own. Suites run side by side, each with
# its own Xvfb: a display number is taken at random from a wide range and
# counts as ours only once its lock file names our server, so two suites
# never share one, and a number another suite has just let go (whose server
# may still be on its way out) is unlikely to be taken at once.
# shellcheck shell=bash

# start_xvfb LOG XVFB-ARGS...: starts Xvfb with XVFB-ARGS, its output in LOG;
# sets display (":N") and xvfb_pid, and returns once that server answers, or
# fails saying why.
start_xvfb() {
  local log=$1 n pid owner _
  shift
  for _ in $(seq 20); do
    n=$((100 + RANDOM % 800))
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" "$@" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break  # another server took the number first
      owner=$( { tr -d ' ' <"/tmp/.X$n-lock"; } 2>/dev/null)
      if [[ $owner == "$pid" && -S /tmp/.X11-unix/X$n ]] && DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1; then
        display=:$n xvfb_pid=$pid
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "Xvfb did not start on a display of its own: $(tail -n 3 "$log" 2>/dev/null)" >&2
  return 1
}
