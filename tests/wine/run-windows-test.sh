#!/usr/bin/env bash
# Runs one Windows test program of the Windows build under Wine, in the prefix of the CTest fixture "wine":
#
#   run-windows-test.sh WINE_ENV PROGRAM [ARGUMENTS...]
#
# WINE_ENV is the fixture's wine.env (scripts/test-servers/wine.sh). The program runs in its own folder
# (bin/ of the Windows build, beside its DLLs) on Qt's windows platform, on the fixture's display, as it
# would on Windows (Qt's offscreen platform on Windows draws no text: it finds no fonts there); its exit
# code is the test's. Exits 77 (skipped) when there is no Windows build, unless DBDROP_WINE_REQUIRED=1.
set -euo pipefail

(( $# >= 2 )) || { printf 'usage: %s WINE_ENV PROGRAM [ARGUMENTS...]\n' "$(basename "$0")" >&2; exit 2; }
wine_env=$1 program=$2
shift 2
skip() {
  printf '%s\n' "$1" >&2
  [[ ${DBDROP_WINE_REQUIRED:-} == 1 ]] && exit 1
  exit 77
}
[[ -f $program ]] || skip "no Windows test program $program (scripts/windows.sh builds it)"
[[ -f $wine_env ]] || skip "no Wine environment $wine_env (did the fixture \"wine\" start?)"
while IFS= read -r line; do
  case $line in
    UNAVAILABLE=*) skip "${line#*=}" ;;
    *=*) export "${line%%=*}=${line#*=}" ;;
  esac
done < "$wine_env"
# Wine keeps QT_ variables from Windows programs; the WINE-prefixed one reaches them as QT_QPA_PLATFORM.
unset QT_QPA_PLATFORM
export WINEQT_QPA_PLATFORM=windows
cd -- "$(dirname -- "$program")"
# Qt Test's log to standard output does not reach the pipe under Wine (GoogleTest's does): a Qt Test
# program writes it into a file instead, which is shown afterwards.
log=
if ! grep -q -a -- 'gtest_filter' "$program"; then
  log=$(mktemp "${TMPDIR:-/tmp}/dbdrop-qtest.XXXXXX")
  trap 'rm -f -- "$log"' EXIT
  set -- -o "Z:${log//\//\\},txt" "$@"
fi
rc=0
"${WINE:-wine}" "./$(basename -- "$program")" "$@" || rc=$?
[[ -z $log ]] || cat -- "$log"
(( rc == 0 )) || printf '%s ended with exit code %d\n' "$(basename -- "$program")" "$rc" >&2
exit "$rc"
