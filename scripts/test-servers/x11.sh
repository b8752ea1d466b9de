#!/usr/bin/env bash
# A virtual X display with a window manager, for tests that check a window as the window manager
# sees it (its title, its frame): Xvfb and openbox, both started in sessions of their own.
#
#   x11.sh start DIR   starts the display and the window manager, then writes DIR/x11.env: DISPLAY=:N,
#                      once the window manager has taken the display
#   x11.sh stop DIR    ends both and removes DIR/x11.env
set -euo pipefail

SERVER_NAME=x11
# shellcheck source=scripts/test-servers/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

load_state() {
  [[ -f $DIR/state ]] || return 1
  # shellcheck disable=SC1091
  . "$DIR/state"
}

stop_all() {
  load_state || return 0
  stop_display
  rm -f -- "$DIR/state" "$DIR/x11.env" "$DIR/display"
}

cmd_start() {
  stop_all
  local tool
  for tool in Xvfb openbox xprop; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/install-deps.sh installs it)"
  done

  start_xvfb "$DIR"
  start_openbox "$DIR"

  write_env_file "$DIR/x11.env" DISPLAY="$DISPLAY"
  say "display $DISPLAY with openbox ready"
}

cmd_stop() {
  stop_all
  say "stopped"
}

(( $# == 2 )) || { printf 'usage: %s start|stop DIR\n' "$(basename "$0")" >&2; exit 2; }
if [[ $1 == stop && ! -d $2 ]]; then
  say "nothing to stop in $2"
  exit 0
fi
DIR=$(absolute_dir "$2")
case $1 in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *) printf 'usage: %s start|stop DIR\n' "$(basename "$0")" >&2; exit 2 ;;
esac
