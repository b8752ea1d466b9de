#!/usr/bin/env bash
# Makes the screenshots of the Windows build's windows under Wine (as root), beside the Linux ones:
#
#   scripts/windows/screenshots.sh [OUT_DIR]     (default docs/screenshots/)
#
# Takes the Windows build in build-windows/ (or DBDROP_WINDOWS_BUILD_DIR; scripts/windows.sh makes it when
# its dbdrop.exe is missing), makes a fresh Wine prefix with a virtual display (scripts/test-servers/wine.sh)
# in which Wine draws the windows' frames itself, as Windows does, starts the scratch PostgreSQL server with
# the sample databases and puts its file DSN into the program's data link folder in the prefix
# (C:\Program Files\Common Files\System\OLE DB\Data Links). scripts/first-run/show-ui.sh then walks
# through the program as for the Linux screenshots:
#   windows-editor.png        the connection-string editor with the sample's data link file chosen
#   windows-main-window.png   the main window with the server's databases, "ukázka sklad" selected
#   windows-confirmation.png  the question after "Smaž databázi" (then answered "Ne": nothing is dropped)
# Everything started is stopped again and the prefix removed.
set -euo pipefail

FR_NAME=windows-screenshots
root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/first-run/common.sh
. "$root/scripts/first-run/common.sh"

case ${1:-} in
  -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
esac
(( $# <= 1 )) || { printf 'usage: %s [OUT_DIR]\n' "$(basename "$0")" >&2; exit 2; }
out_dir=${1:-$root/docs/screenshots}
windows_dir=${DBDROP_WINDOWS_BUILD_DIR:-$root/build-windows}
[[ $(id -u) -eq 0 ]] || fr_die "must run as root (the scratch server needs it)"

"$root/scripts/install-deps.sh"
program=$windows_dir/bin/dbdrop.exe
[[ -f $program ]] || "$root/scripts/windows.sh" "$windows_dir" >/dev/null
[[ -f $program ]] || fr_die "the Windows build left no $program"

work=$(mktemp -d "${TMPDIR:-/tmp}/dbdrop-windows-screenshots.XXXXXX")
cleanup() {
  "$root/scripts/first-run/sample-server.sh" stop "$work/sample" >/dev/null 2>&1 || true
  bash "$root/scripts/test-servers/wine.sh" stop "$work/wine" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# No window manager: Wine draws the frames as Windows does.
bash "$root/scripts/test-servers/wine.sh" start "$work/wine" >/dev/null
prefix=$(sed -n 's/^WINEPREFIX=//p' "$work/wine/wine.env")

data_links="$prefix/drive_c/Program Files/Common Files/System/OLE DB/Data Links"
mkdir -p -- "$data_links"
"$root/scripts/first-run/sample-server.sh" start "$work/sample" "$data_links/$SAMPLE_DSN_NAME" postgres >/dev/null
mkdir -p -- "$out_dir"
DBDROP_SHOW_WINE_ENV=$work/wine/wine.env DBDROP_SHOW_PREFIX=windows- \
  "$root/scripts/first-run/show-ui.sh" "$program" "$out_dir" "$SAMPLE_DSN_NAME" >"$work/shots"
fr_say "screenshots of the Windows build's windows under Wine (server: PostgreSQL with the sample databases):"
sed 's/^/  /' "$work/shots"
