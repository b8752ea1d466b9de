#!/usr/bin/env bash
# A Wine environment for running the Windows build: a new 64-bit prefix in a folder of its own, a
# virtual X display (Xvfb, at 96 dpi unless told otherwise) and a wineserver kept alive until the
# stop, so that every Windows program started there afterwards costs a fraction of a second instead of
# the prefix's start-up.
#
#   wine.sh start DIR [PROGRAM]   makes DIR/prefix, starts the display and the wineserver, then writes
#                                 DIR/wine.env: WINEPREFIX, DISPLAY, WINEDLLOVERRIDES, WINEDEBUG, WINE
#                                 (the loader) and a UTF-8 locale, KEY=VALUE lines for the processes that
#                                 run Windows programs there. With PROGRAM (the Windows program that is
#                                 to run) and no such file, nothing is started and wine.env says
#                                 UNAVAILABLE=<why>, so that tests of a build without Windows programs skip.
#   wine.sh stop DIR              ends every Windows process of the prefix, the wineserver and the
#                                 display, and removes the prefix
#
# DBDROP_WINE_DPI at start (default 96) is the display's and Windows's dots per inch (the LogPixels that
# a user sets in the display settings), for the window's scaling at other settings.
#
# Wine draws the windows' frames itself (its X11 driver's Managed=N), unless DBDROP_WINE_WM=openbox at
# start runs a window manager on the display (for programs driven from outside with xdotool), which
# then frames them. Wine is told not to set up Mono and Gecko, which nothing here needs
# and which it would try to download, and not to copy Start menu entries that programs make into
# the user's desktop menus (WINEDLLOVERRIDES).
set -euo pipefail

SERVER_NAME=wine
# shellcheck source=scripts/test-servers/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

WINE=${DBDROP_WINE:-wine}
WINESERVER=${DBDROP_WINESERVER:-wineserver}
DPI=${DBDROP_WINE_DPI:-96}
[[ $DPI =~ ^[1-9][0-9]{1,2}$ ]] || { printf 'DBDROP_WINE_DPI must be a number of dots per inch, not %s\n' "$DPI" >&2; exit 2; }

load_state() {
  [[ -f $DIR/state ]] || return 1
  # shellcheck disable=SC1091
  . "$DIR/state"
}

# The environment of everything that runs in the prefix.
wine_env() {
  export WINEPREFIX=$DIR/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" WINEDEBUG=-all
  export LC_ALL=C.UTF-8
  unset LANGUAGE
}

stop_all() {
  load_state || return 0
  wine_env
  if [[ -d $WINEPREFIX ]]; then
    # Ends the prefix's Windows processes and its wineserver, and waits for them.
    timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
    timeout 30 "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
  stop_display
  rm -rf -- "$WINEPREFIX" "$DIR/state" "$DIR/wine.env"
}

cmd_start() {
  local program=${1:-}
  stop_all
  rm -f -- "$DIR"/*.log
  if [[ -n $program && ! -f $program ]]; then
    write_env_file "$DIR/wine.env" "UNAVAILABLE=no Windows program $program (scripts/windows.sh builds it)"
    say "no $program: nothing started"
    return 0
  fi
  for tool in "$WINE" "$WINESERVER" Xvfb; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/windows.sh installs it)"
  done

  start_xvfb "$DIR" -dpi "$DPI"
  if [[ ${DBDROP_WINE_WM:-} == openbox ]]; then
    start_openbox "$DIR"
  fi

  wine_env
  mkdir -p -- "$WINEPREFIX"
  if ! timeout 300 "$WINE" wineboot -i >"$DIR/wineboot.log" 2>&1 </dev/null ||
     ! timeout 300 "$WINESERVER" -w; then
    show_log_tail "$DIR/wineboot.log"
    die "wineboot could not make the prefix"
  fi
  # Wine's own fonts (Tahoma, MS Sans Serif, ...), where a Windows system keeps its fonts: Debian's Wine
  # does not look for them in its data folder, and a Windows program would get a substitute.
  local fonts=${DBDROP_WINE_FONTS:-/usr/share/wine/fonts} font
  if [[ -d $fonts ]]; then
    for font in "$fonts"/*; do
      [[ -e $WINEPREFIX/drive_c/windows/Fonts/${font##*/} ]] || ln -s -- "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
    done
  else
    say "no $fonts (fonts-wine): Windows programs get substitutes for the Windows fonts"
  fi
  # Without a window manager Wine draws the windows' frames itself, as Windows does, and the window's
  # rectangle is the X window. A window left to a window manager that is not there would also wait
  # two seconds for it whenever it is hidden.
  if [[ -z $WM_PID ]]; then
    timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$DIR/wineboot.log" 2>&1 ||
      { show_log_tail "$DIR/wineboot.log"; die "cannot set Wine's X11 driver up"; }
    timeout 300 "$WINESERVER" -w
  fi
  # Windows's dots per inch, as the display settings set them; read when a program starts.
  if [[ $DPI != 96 ]]; then
    timeout 60 "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f \
      >>"$DIR/wineboot.log" 2>&1 || { show_log_tail "$DIR/wineboot.log"; die "cannot set the prefix's DPI"; }
    timeout 300 "$WINESERVER" -w
  fi
  # From now on one wineserver serves every program of the prefix until the stop.
  setsid "$WINESERVER" -p </dev/null >"$DIR/wineserver.log" 2>&1
  # The prefix's services start with the first program and stay: started here, they hold none of
  # the descriptors of the programs that the tests start.
  timeout 120 "$WINE" cmd.exe /c exit 0 </dev/null >"$DIR/services.log" 2>&1 ||
    { show_log_tail "$DIR/services.log"; die "Wine runs no program in the prefix"; }
  write_env_file "$DIR/wine.env" \
    WINEPREFIX="$WINEPREFIX" \
    WINEARCH="$WINEARCH" \
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES" \
    WINEDEBUG="$WINEDEBUG" \
    DISPLAY="$DISPLAY" \
    LC_ALL="$LC_ALL" \
    WINE="$(command -v "$WINE")" \
    WINESERVER="$(command -v "$WINESERVER")"
  say "prefix $WINEPREFIX ready on display $DISPLAY"
}

cmd_stop() {
  stop_all
  rm -f -- "$DIR/display"
  say "stopped"
}

(( $# >= 2 && $# <= 3 )) || { printf 'usage: %s start DIR [PROGRAM] | stop DIR\n' "$(basename "$0")" >&2; exit 2; }
if [[ $1 == stop && ! -d $2 ]]; then
  say "nothing to stop in $2"
  exit 0
fi
DIR=$(absolute_dir "$2")
case $1 in
  start) cmd_start "${3:-}" ;;
  stop) cmd_stop ;;
  *) printf 'usage: %s start DIR [PROGRAM] | stop DIR\n' "$(basename "$0")" >&2; exit 2 ;;
esac
