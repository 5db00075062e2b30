# The app's menu driven as a user drives it: a click on the tray icon, the
# keyboard to choose. Sourced by the real runs after tests/support/checks.sh;
# the caller defines tray_geometry (which sets tray_x, tray_y, tray_w and
# tray_h, and fails until the icon is docked).

# Whether the app shows a menu: its only tall window.
menu_shown() {
  local w ids
  ids=$(xdotool search --onlyvisible --class '^Ferrowick$' 2>/dev/null) || return 1
  for w in $ids; do
    eval "$(xdotool getwindowgeometry --shell "$w")" || return 1
    [[ $HEIGHT -gt 100 ]] && return 0
  done
  return 1
}
menu_gone() { ! menu_shown; }

# What the screen held when the driver gave up, on the suite's output: each
# of the app's windows and the pointer.
menu_report() {
  local w visible
  echo "  the driver gave up: $1" >&3
  visible=" $(xdotool search --onlyvisible --class '^Ferrowick$' 2>/dev/null | tr '\n' ' ')"
  for w in $(xdotool search --class '^Ferrowick$' 2>/dev/null); do
    echo "  window $w$([[ $visible == *" $w "* ]] && echo ' (shown)'):" \
      "$(xdotool getwindowgeometry "$w" 2>&1 | tr '\n' ' ')" >&3
  done
  echo "  pointer: $(xdotool getmouselocation 2>&1)" >&3
  if [[ -n ${trayer_pid:-} ]]; then
    echo "  tray host (pid $trayer_pid): $(kill -0 "$trayer_pid" 2>/dev/null && echo running || echo ended)" >&3
  fi
  if [[ -n ${tray_window:-} ]]; then
    echo "  tray window $tray_window and what it holds:" >&3
    xwininfo -tree -id "$tray_window" 2>&1 | sed -n '/xwininfo:/,$p' | head -n 12 | sed 's/^/    /' >&3
  fi
  return 1
}

# Opens the menu with a click on the icon; fails unless the menu shows. A
# click the tray lets fall (while it redraws the icon, on a loaded machine)
# is given again, as a user would, up to five clicks in all; an icon being
# docked again after a change of state is waited for (up to 10 s) each time.
open_menu() {
  local _
  for _ in 1 2 3 4 5; do
    poll 50 tray_geometry || { menu_report "the icon was not docked in the tray for 10 s"; return; }
    xdotool mousemove --sync $((tray_x + tray_w / 2)) $((tray_y + tray_h / 2)) click 3 || continue
    poll 25 menu_shown && return 0
  done
  menu_report "five clicks on the icon at $tray_x,$tray_y (${tray_w}x$tray_h) showed no menu"
}

# Chooses the menu's Nth enabled item with the keyboard; fails unless the
# menu then closes.
choose() {
  local _
  for _ in $(seq "$1"); do xdotool key Down || return 1; done
  xdotool key Return || return 1
  poll 50 menu_gone || menu_report "the menu stayed open after Return"
}
