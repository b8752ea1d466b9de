#!/usr/bin/env bash
# Makes the screenshots of the documentation from the real program (as root):
#
#   scripts/screenshots.sh [OUT_DIR]     (default docs/screenshots/)
#
# Installs what is missing and builds (build/, or DBDROP_BUILD_DIR), starts a scratch PostgreSQL server
# with the sample databases in a temporary folder, puts its file DSN into the data link folder for the
# time being, and runs the program on a virtual display (Xvfb), driven with xdotool
# (scripts/first-run/show-ui.sh):
#   editor.png        the connection-string editor with the sample's data link file chosen
#   main-window.png   the main window with the server's databases, "ukázka sklad" selected
#   confirmation.png  the question after "Smaž databázi" (then answered "Ne": nothing is dropped)
# Afterwards the program, the display and the server are stopped and the file DSN is removed again.
# DBDROP_SAMPLE_SERVER=mariadb shoots a MariaDB server instead.
set -euo pipefail

FR_NAME=screenshots
root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/first-run/common.sh
. "$root/scripts/first-run/common.sh"

case ${1:-} in
  -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
esac
(( $# <= 1 )) || { printf 'usage: %s [OUT_DIR]\n' "$(basename "$0")" >&2; exit 2; }
out_dir=${1:-$root/docs/screenshots}
build_dir=${DBDROP_BUILD_DIR:-$root/build}
kind=${DBDROP_SAMPLE_SERVER:-postgres}
[[ $(id -u) -eq 0 ]] || fr_die "must run as root (the scratch server needs it)"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir" >/dev/null
program=$build_dir/app/dbdrop
[[ -x $program ]] || fr_die "the build left no $program"

folder=$(data_link_folder) || fr_die "odbcinst -j names no file-DSN folder"
# The name that the editor shows; a sample that scripts/run.sh left running keeps its own file.
dsn_name=$SAMPLE_DSN_NAME
if [[ -e $folder/$dsn_name ]]; then
  dsn_name=${SAMPLE_DSN_NAME%.dsn}-2.dsn
  fr_say "$folder/$SAMPLE_DSN_NAME exists (scripts/run.sh --stop-sample removes it); using $dsn_name"
  [[ ! -e $folder/$dsn_name ]] || fr_die "$folder/$dsn_name exists too"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dbdrop-screenshots.XXXXXX")
cleanup() {
  "$root/scripts/first-run/sample-server.sh" stop "$work/sample" >/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/first-run/sample-server.sh" start "$work/sample" "$folder/$dsn_name" "$kind" >/dev/null
mkdir -p -- "$out_dir"
"$root/scripts/first-run/show-ui.sh" "$program" "$out_dir" "$dsn_name" >"$work/shots"
fr_say "screenshots of the real windows (server: $kind with the sample databases):"
sed 's/^/  /' "$work/shots"
