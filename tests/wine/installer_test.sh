#!/usr/bin/env bash
# The Windows installer as a user meets it, under Wine in a prefix of its own:
#
#   installer_test.sh INSTALLER SERVER_ENV
#
# 1. "INSTALLER /S" installs silently. Its exit code says nothing (a 32-bit installer under a 64-bit
#    Wine exits 0 having installed nothing), so the test looks at what is there: the uninstall entry
#    in the registry, the program, its DLLs, plugins and translation under the 64-bit Program Files,
#    the Start menu entry.
# 2. The installed dbdrop.exe, which has no test hooks, is driven from outside with xdotool on the
#    prefix's display (a window manager gives it the focus) against the PostgreSQL server that
#    SERVER_ENV describes: the connection string typed into the editor, a database selected in the
#    list by typing the start of its name, "Smaž databázi", "&Ano", then "Konec". The server is asked
#    afterwards: exactly that database is gone.
# 3. "Uninstall.exe /S" removes it again: no file or folder of it, no Start menu entry and no registry
#    value that names it are left, and the prefix's files are the ones it had before the install.
#
# Exits 77 (skipped) when INSTALLER does not exist, unless DBDROP_WINE_REQUIRED=1.
set -euo pipefail

FR_NAME=installer_test
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
root=$(cd -- "$here/../.." && pwd)
WAIT_SECONDS=${DBDROP_SHOW_TIMEOUT:-60}
MAIN_TITLE="Mazání databází"
QUESTION_TITLE="Potvrzení"
PREFIX_TYPED=dbdrop_wine_inst_
TARGET=dbdrop_wine_inst_účet
BYSTANDERS=(dbdrop_wine_instx dbdrop_wine_in_st)

say() { printf '%s: %s\n' "$FR_NAME" "$*"; }
fail() {
  printf '%s: FAILED: %s\n' "$FR_NAME" "$*" >&2
  if [[ -n ${DISPLAY:-} && -n ${work:-} ]] && command -v import >/dev/null 2>&1; then
    import -window root "$work/failure.png" 2>/dev/null && cp -f "$work/failure.png" "$out/installer-failure.png" 2>/dev/null &&
      printf '%s: the screen at the failure: %s\n' "$FR_NAME" "$out/installer-failure.png" >&2
  fi
  if [[ -s ${work:-/nonexistent}/program.log ]]; then
    printf '%s: the program printed:\n' "$FR_NAME" >&2
    sed 's/^/    /' "$work/program.log" >&2
  fi
  exit 1
}

(( $# == 2 )) || { printf 'usage: %s INSTALLER SERVER_ENV\n' "$(basename "$0")" >&2; exit 2; }
installer=$1
server_env=$2
if [[ ! -f $installer ]]; then
  [[ ${DBDROP_WINE_REQUIRED:-} == 1 ]] && { printf '%s: no installer %s\n' "$FR_NAME" "$installer" >&2; exit 1; }
  say "no installer $installer (scripts/windows.sh makes it): skipped"
  exit 77
fi
[[ -f $server_env ]] || fail "no server description $server_env (did the fixture \"postgres\" start?)"
for tool in xdotool xprop od; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done
# The machine a Windows program is for: the COFF header's first field, after "PE\0\0" at the offset that
# the DOS header gives at 0x3c. A 32-bit installer (14c) would "install" nothing under wine64.
pe_machine() {
  local offset
  offset=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  [[ $(od -An -c -j "$offset" -N 2 "$1" | tr -d ' ') == PE ]] || { echo none; return; }
  od -An -t x2 -j $(( offset + 4 )) -N 2 "$1" | tr -d ' '
}
[[ $(pe_machine "$installer") == 8664 ]] || fail "$installer is no 64-bit Windows program (machine $(pe_machine "$installer"))"

out=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/dbdrop-installer.XXXXXX")
program_pid=
cleanup() {
  if [[ -n $program_pid ]]; then
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/test-servers/wine.sh" stop "$work/wine" >/dev/null 2>&1 || true
  if [[ -n ${server_loaded:-} ]]; then
    for name in "$TARGET" "${BYSTANDERS[@]}"; do
      sql "DROP DATABASE IF EXISTS \"$name\"" >/dev/null 2>&1 || true
    done
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the server ---------------------------------------------------------------------------------------

server_value() { sed -n "s/^$1=//p" "$server_env" | head -n 1; }
PGHOST=$(server_value HOST) PGPORT=$(server_value PORT) PGUSER=$(server_value USER) PGPASSWORD=$(server_value PASSWORD)
export PGHOST PGPORT PGUSER PGPASSWORD PGDATABASE=postgres PGCONNECT_TIMEOUT=10 PGOPTIONS='-c client_min_messages=warning'
psql=$(server_value CLIENT)
odbc=$(server_value ODBC)
sql() { "${psql:-psql}" -X -q -A -t -v ON_ERROR_STOP=1 -c "$1" </dev/null; }
databases() { sql "SELECT datname FROM pg_database ORDER BY datname"; }
server_loaded=1
for name in "$TARGET" "${BYSTANDERS[@]}"; do
  sql "DROP DATABASE IF EXISTS \"$name\"" >/dev/null
  sql "CREATE DATABASE \"$name\"" >/dev/null
done

# --- a fresh prefix with a display and a window manager -----------------------------------------------

started=$SECONDS
DBDROP_WINE_WM=openbox bash "$root/scripts/test-servers/wine.sh" start "$work/wine" >/dev/null ||
  fail "no Wine environment"
while IFS= read -r line; do
  [[ $line == *=* ]] && export "${line%%=*}=${line#*=}"
done < "$work/wine/wine.env"
drive_c=$WINEPREFIX/drive_c
say "fresh prefix in $(( SECONDS - started )) s"

# The prefix's files, apart from the temporary folders and Wine's own system folder.
snapshot() {
  (cd "$drive_c" && find . -path ./windows -prune -o -path './users/*/Temp' -prune -o -path './users/*/AppData/Local/Temp' -prune \
     -o -print | LC_ALL=C sort)
}
snapshot > "$work/before"
# Registry values that name the program: none before the install.
registry_mentions() {
  "$WINE" reg export 'HKLM\Software' "$work/hklm.reg" /y >/dev/null 2>&1 || true
  "$WINE" reg export 'HKCU\Software' "$work/hkcu.reg" /y >/dev/null 2>&1 || true
  cat "$work/hklm.reg" "$work/hkcu.reg" 2>/dev/null | iconv -f UTF-16 -t UTF-8 2>/dev/null | grep -i 'dbdrop' || true
}
[[ -z $(registry_mentions) ]] || fail "the fresh prefix names dbdrop already"

# --- 1. install ---------------------------------------------------------------------------------------

started=$SECONDS
"$WINE" "$installer" /S </dev/null >"$work/install.log" 2>&1 || true
say "installer ran in $(( SECONDS - started )) s (its exit code is not looked at)"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\dbdrop'
"$WINE" reg query "$uninstall_key" >"$work/key.txt" 2>&1 || fail "no uninstall entry $uninstall_key: the installer installed nothing"
program_dir=$drive_c/"Program Files"/dbdrop
for f in dbdrop.exe Uninstall.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
         styles/qwindowsvistastyle.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  [[ -f $program_dir/$f ]] || fail "the install lacks $program_dir/$f"
done
[[ -n $(find "$program_dir" -name qtbase_cs.qm) ]] || fail "the install lacks Qt's Czech translation qtbase_cs.qm"
[[ ! -e $drive_c/"Program Files (x86)"/dbdrop ]] || fail "installed into the 32-bit Program Files"
start_menu=$(cd "$drive_c" && find . -path '*Start Menu*' -iname 'dbdrop*.lnk' | head -n 1)
[[ -n $start_menu ]] || fail "no Start menu entry for dbdrop"
[[ -n $(registry_mentions) ]] || fail "the registry check sees nothing of the install"
snapshot | cmp -s - "$work/before" && fail "the files check sees nothing of the install"
say "installed into C:\\Program Files\\dbdrop ($(find "$program_dir" -type f | wc -l) files), Start menu entry ${start_menu#./}"

# --- 2. the installed program lists and drops ---------------------------------------------------------

(cd "$program_dir" && exec "$WINE" dbdrop.exe </dev/null >"$work/program.log" 2>&1) &
program_pid=$!
alive() { kill -0 "$program_pid" 2>/dev/null; }

# Waits for a visible window of the program whose name matches the regular expression $1 (Wine names
# the X window as Windows names the window) and is not one of $2...; prints its id.
wait_window() {
  local name=$1 i id known
  shift
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    alive || fail "the program ended while waiting for the window \"$name\""
    for id in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null || true); do
      for known in "$@"; do
        [[ $id == "$known" ]] && continue 2
      done
      if [[ $(xdotool getwindowname "$id" 2>/dev/null) =~ $name ]]; then
        sleep 0.5
        printf '%s\n' "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  fail "no window \"$name\" within ${WAIT_SECONDS}s"
}
# Gives the window the focus and waits until it has it; Wine passes keys on only a little later.
focus() {
  local i
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1" || true
  for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
    [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && break
    sleep 0.1
  done
  sleep 1
}
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }
type_text() { xdotool type --clearmodifiers --delay 40 -- "$1"; sleep 0.5; }

# The editor: the program's first window (Windows shows the program's name for its empty title).
editor=$(wait_window '')
focus "$editor"
type_text "$odbc"
key Return
main=$(wait_window "^$MAIN_TITLE\$" "$editor")
focus "$main"
type_text "$PREFIX_TYPED"        # the list has the focus; typing selects the first name that starts so
key Tab                           # "Smaž databázi"
key space
question=$(wait_window "^$QUESTION_TITLE\$" "$editor" "$main")
focus "$question"
key alt+a                         # "&Ano"
for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
  databases | grep -qxF "$TARGET" || break
  sleep 0.1
done
databases | grep -qxF "$TARGET" && fail "$TARGET is still on the server after \"&Ano\""
for name in "${BYSTANDERS[@]}"; do
  databases | grep -qxF "$name" || fail "$name was dropped too"
done
say "the installed dbdrop.exe listed the server and dropped $TARGET, and only it"
focus "$main"
key Tab                           # from "Smaž databázi" over the connection box to "Konec"
key Tab
key space
for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
  alive || break
  sleep 0.1
done
alive && fail "the program did not end on \"Konec\""
wait "$program_pid" 2>/dev/null || true
program_pid=

# --- 3. uninstall -------------------------------------------------------------------------------------

started=$SECONDS
"$WINE" 'C:\Program Files\dbdrop\Uninstall.exe' /S </dev/null >"$work/uninstall.log" 2>&1 || true
# The uninstaller runs on from a copy of itself in the temporary folder: wait for its work to end.
for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
  [[ -e $program_dir ]] || break
  sleep 0.1
done
[[ ! -e $program_dir ]] || fail "C:\\Program Files\\dbdrop is still there after the uninstall: $(cd "$program_dir" && find . | head)"
for (( i = 0; i < WAIT_SECONDS * 10; i++ )); do
  pgrep -f 'Au_\.exe' >/dev/null 2>&1 || break
  sleep 0.1
done
say "uninstalled in $(( SECONDS - started )) s"
! "$WINE" reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall entry $uninstall_key is still there"
mentions=$(registry_mentions)
[[ -z $mentions ]] || fail "registry values still name dbdrop: $mentions"
snapshot > "$work/after"
if ! diff -u "$work/before" "$work/after" > "$work/files.diff"; then
  fail "the prefix's files differ from before the install: $(grep '^[-+]\.' "$work/files.diff" | head -20)"
fi
say "nothing is left: no files, no Start menu entry, no registry values"
