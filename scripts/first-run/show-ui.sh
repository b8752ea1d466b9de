#!/usr/bin/env bash
# Runs dbdrop on a virtual X display (Xvfb) and walks through it as a user would, with xdotool, taking a
# screenshot of each step. Nothing waits for a person; everything started here is stopped at the end.
#
#   show-ui.sh PROGRAM OUT_DIR [DATA_LINK_FILE]
#
# With DATA_LINK_FILE (the name of a file in the data link folder):
#   editor.png        the connection-string editor, "Use Data Link File" chosen and the file's name typed
#   main-window.png   after Enter: the main window with the server's databases, "ukázka sklad" selected
#   confirmation.png  after "Smaž databázi": the question, which is then answered "Ne"
# and then "Konec" ends the program. Nothing is dropped.
# Without it:
#   editor.png        the editor as it opens
#   error.png         after Esc: the error box for the empty connection string
#   main-window.png   after OK: the main window with its empty list
# and then "Konec".
#
# A window manager (openbox) gives the windows their frames when it is installed; without one they are
# shot frameless. Needs Xvfb, xdotool, xprop (x11-utils) and ImageMagick's import.
#
# A Windows PROGRAM (.exe) runs under Wine instead: DBDROP_SHOW_WINE_ENV names the wine.env of a prefix
# that scripts/test-servers/wine.sh started, whose display and environment it then uses (Wine draws the
# frames itself there), and DATA_LINK_FILE is looked for in the program's data link folder in that
# prefix. DBDROP_SHOW_PREFIX is put before each screenshot's name (windows-editor.png, ...).
set -euo pipefail

FR_NAME=show-ui
# shellcheck source=scripts/first-run/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

# xdotool types the Czech letters of the entry below only in a UTF-8 locale, whatever the user's is.
export LC_ALL=C.UTF-8
unset LANGUAGE

# The entry typed into the list to select it (the list selects the first name that starts so).
SELECT_PREFIX="ukázka s"
MAIN_TITLE="Mazání databází"
QUESTION_TITLE="Potvrzení"
WAIT_SECONDS=${DBDROP_SHOW_TIMEOUT:-30}

(( $# == 2 || $# == 3 )) || { printf 'usage: %s PROGRAM OUT_DIR [DATA_LINK_FILE]\n' "$(basename "$0")" >&2; exit 2; }
program=$1
out_dir=$2
data_link_file=${3:-}
shot_prefix=${DBDROP_SHOW_PREFIX:-}
wine_env=
if [[ $program == *.exe ]]; then
  wine_env=${DBDROP_SHOW_WINE_ENV:-}
  [[ -f $wine_env ]] || fr_die "$program is a Windows program: DBDROP_SHOW_WINE_ENV must name the wine.env of a prefix"
  [[ -f $program ]] || fr_die "no $program"
else
  [[ -x $program ]] || fr_die "$program is not an executable program"
fi
for tool in Xvfb xdotool xprop import; do
  command -v "$tool" >/dev/null 2>&1 || fr_die "$tool is missing (scripts/install-deps.sh installs it)"
done
mkdir -p -- "$out_dir"
out_dir=$(cd -- "$out_dir" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/dbdrop-show-ui.XXXXXX")
xvfb_pid='' wm_pid='' program_pid=''

# Ends one of the processes started here: SIGTERM, then SIGKILL after 5 s.
end_process() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for (( i = 0; i < 50; i++ )); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  end_process "$program_pid"
  end_process "$wm_pid"
  end_process "$xvfb_pid"
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  printf '%s: error: %s\n' "$FR_NAME" "$1" >&2
  if [[ -s $work/program.log ]]; then
    printf '%s: the program printed:\n' "$FR_NAME" >&2
    sed 's/^/    /' "$work/program.log" >&2
  fi
  exit 1
}

# --- the display --------------------------------------------------------------------------------------

mkdir -m 700 "$work/runtime" "$work/config" "$work/cache"
if [[ -n $wine_env ]]; then
  # The prefix's own display and environment (WINEPREFIX, DISPLAY, ...), its lines KEY=VALUE.
  wine_vars=()
  while IFS= read -r line; do
    [[ $line == *=* ]] && wine_vars+=("$line")
  done < "$wine_env"
  run_env=(env -i PATH="$PATH" HOME="$HOME" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
           XDG_CACHE_HOME="$work/cache" LANG=C.UTF-8 LC_ALL=C.UTF-8 "${wine_vars[@]}")
  for line in "${wine_vars[@]}"; do
    case $line in DISPLAY=*|WINE=*) printf -v "${line%%=*}" '%s' "${line#*=}" ;; esac
  done
  [[ -n ${DISPLAY:-} && -n ${WINE:-} ]] || fr_die "$wine_env names no DISPLAY or WINE"
  export DISPLAY
  has_wm=0
else
  # Xvfb picks a free display number itself and writes it to the descriptor that -displayfd names.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; fr_die "Xvfb did not start"; }
    sleep 0.1
  done
  display_number=$(tr -dc '0-9' < "$work/display")
  [[ -n $display_number ]] || fr_die "Xvfb reported no display number"

  # Everything below runs on that display, in a clean environment of its own: its own runtime, config and
  # cache folders (so nothing lands in the user's home), a UTF-8 locale, and Qt's X11 platform plugin. HOME
  # stays the user's: unixODBC reads the user's settings from there (~/.odbcinst.ini names the user's data
  # link folder, ~/.odbc.ini the user's data sources), as it does when the user starts the program.
  # Fonts as a desktop sets them up: the system's configuration, DejaVu Sans (which has every Czech letter)
  # first for the sans-serif family that Qt asks for, smoothed and lightly hinted.
  cat > "$work/fonts.conf" <<'EOF_FONTS'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="strong">
    <family>sans-serif</family>
    <prefer><family>DejaVu Sans</family></prefer>
  </alias>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
  </match>
</fontconfig>
EOF_FONTS
  run_env=(
    env -i
    PATH="$PATH"
    HOME="$HOME"
    DISPLAY=":$display_number"
    XDG_RUNTIME_DIR="$work/runtime"
    XDG_CONFIG_HOME="$work/config"
    XDG_CACHE_HOME="$work/cache"
    LANG=C.UTF-8
    LC_ALL=C.UTF-8
    QT_QPA_PLATFORM=xcb
    FONTCONFIG_FILE="$work/fonts.conf"
  )
  export DISPLAY=":$display_number"

  has_wm=0
  if command -v openbox >/dev/null 2>&1; then
    "${run_env[@]}" openbox --sm-disable >"$work/openbox.log" 2>&1 </dev/null &
    wm_pid=$!
    for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
        has_wm=1
        break
      fi
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.1
    done
    (( has_wm )) || fr_say "openbox did not come up; the windows are shot without frames"
  fi
fi

# --- the program --------------------------------------------------------------------------------------

if [[ -n $wine_env ]]; then
  # Started in its own folder, as from its Start menu entry; the Wine loader becomes the program's process.
  (cd -- "$(dirname -- "$program")" && exec "${run_env[@]}" "$WINE" "$(basename -- "$program")") \
    >"$work/program.log" 2>&1 </dev/null &
else
  "${run_env[@]}" "$program" >"$work/program.log" 2>&1 </dev/null &
fi
program_pid=$!

alive() { kill -0 "$program_pid" 2>/dev/null; }

# The visible windows of the program, one "ID<TAB>TITLE" a line.
windows() {
  local id
  xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | while read -r id; do
    printf '%s\t%s\n' "$id" "$(xdotool getwindowname "$id" 2>/dev/null || true)"
  done
}

# Waits until a visible window of the program other than those listed in $2.. appears; prints
# "ID<TAB>TITLE" of it.
wait_new_window() {
  local what=$1; shift
  local i line id known
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    alive || fail "the program ended while waiting for $what"
    while IFS= read -r line; do
      id=${line%%$'\t'*}
      for known in "$@"; do
        [[ $id == "$known" ]] && continue 2
      done
      # A window is shot only once it has been drawn.
      sleep 1
      printf '%s\n' "$line"
      return 0
    done < <(windows)
    sleep 0.1
  done
  fail "no $what appeared within ${WAIT_SECONDS}s"
}

focus() {
  if (( has_wm )); then
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
  else
    xdotool windowfocus --sync "$1"
  fi
  sleep 0.2
}

key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
type_text() { xdotool type --clearmodifiers --delay 40 -- "$1"; sleep 0.5; }

shoot() {
  local id=$1 name=$shot_prefix$2
  import -window "$id" -frame "$out_dir/$name" 2>"$work/import.log" ||
    { cat "$work/import.log" >&2; fail "cannot take the screenshot $name"; }
  shot+=("$out_dir/$name")
}

title_of() { printf '%s' "${1#*$'\t'}"; }
id_of() { printf '%s' "${1%%$'\t'*}"; }

# Waits for the program to end by itself after "Konec".
wait_end() {
  local i
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    alive || { wait "$program_pid" 2>/dev/null || true; program_pid=; return 0; }
    sleep 0.1
  done
  fail "the program did not end after \"Konec\""
}

# From the button "Smaž databázi" (focused after a box closes) to "Konec": the tab order is the list,
# "Smaž databázi", the connection-string box, "Konec".
press_konec_from_delete_button() {
  key Tab
  key Tab
  key space
  wait_end
}

shot=()
editor=$(wait_new_window "connection-string editor")
editor_id=$(id_of "$editor")
focus "$editor_id"

if [[ -n $data_link_file ]]; then
  key alt+l                       # "Use Data &Link File"
  key Tab                         # its file field
  type_text "$data_link_file"
  shoot "$editor_id" editor.png
  key Return

  main=$(wait_new_window "main window" "$editor_id")
  if [[ $(title_of "$main") != "$MAIN_TITLE" ]]; then
    shoot "$(id_of "$main")" error.png
    fail "an error box came instead of the main window; see $out_dir/${shot_prefix}error.png"
  fi
  main_id=$(id_of "$main")
  focus "$main_id"
  type_text "$SELECT_PREFIX"      # the list has the focus; typing selects the first name that starts so
  shoot "$main_id" main-window.png

  key Tab                         # "Smaž databázi"
  key space
  question=$(wait_new_window "confirmation box" "$editor_id" "$main_id")
  [[ $(title_of "$question") == "$QUESTION_TITLE" ]] ||
    { shoot "$(id_of "$question")" error.png; fail "\"$(title_of "$question")\" came instead of the question; see $out_dir/${shot_prefix}error.png"; }
  shoot "$(id_of "$question")" confirmation.png
  key alt+n                       # "&Ne": nothing is dropped
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    windows | grep -q "^$(id_of "$question")"$'\t' || break
    sleep 0.1
  done
  focus "$main_id"
  press_konec_from_delete_button
else
  shoot "$editor_id" editor.png
  key Escape                      # Cancel: the connection string stays empty and the listing fails
  error=$(wait_new_window "error box" "$editor_id")
  error_id=$(id_of "$error")
  shoot "$error_id" error.png
  key Return
  main=$(wait_new_window "main window" "$editor_id" "$error_id")
  main_id=$(id_of "$main")
  shoot "$main_id" main-window.png
  focus "$main_id"
  key Tab                         # from the list to "Smaž databázi"
  press_konec_from_delete_button
fi

printf '%s\n' "${shot[@]}"
