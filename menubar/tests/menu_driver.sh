# The app's menu driven as a user drives it: a click on the tray icon, the
# keyboard to choose. Sourced by the real runs; the caller defines
# tray_geometry (which sets tray_x, tray_y, tray_w and tray_h, and fails until
# the icon is docked).

# menu_retry TRIES COMMAND...: runs COMMAND every 0.2 s until it succeeds.
menu_retry() { local _; for _ in $(seq "$1"); do "${@:2}" && return 0; sleep 0.2; done; return 1; }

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

# Opens the menu with a click on the icon; fails unless the menu shows. A
# click the tray lets fall (while it redraws the icon, on a loaded machine)
# is given again, as a user would, up to five clicks in all; an icon being
# docked again after a change of state is waited for (up to 10 s) each time.
open_menu() {
  local _
  for _ in 1 2 3 4 5; do
    menu_retry 50 tray_geometry || return 1
    xdotool mousemove --sync $((tray_x + tray_w / 2)) $((tray_y + tray_h / 2)) click 3 || continue
    menu_retry 25 menu_shown && return 0
  done
  return 1
}

# Chooses the menu's Nth enabled item with the keyboard; fails unless the
# menu then closes.
choose() {
  local _
  for _ in $(seq "$1"); do xdotool key Down || return 1; done
  xdotool key Return || return 1
  menu_retry 50 menu_gone
}
