#!/usr/bin/env bash
# Installs what is missing, builds in build/ and runs every test: scripts/test.sh [ctest arguments...]
# The exit code is ctest's. DBDROP_BUILD_DIR and DBDROP_TEST_JOBS change the folder and the parallelism.
set -euo pipefail

# The same UTF-8 locale everywhere: command-line clients that tests run (tsql, psql, mariadb) convert
# names by the locale, and a bare environment would give them ASCII.
export LC_ALL=${DBDROP_TEST_LOCALE:-C.UTF-8}
unset LANGUAGE

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DBDROP_BUILD_DIR:-$root/build}
jobs=${DBDROP_TEST_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir"

cd "$build_dir"
status=0
ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs" "$@" </dev/null || status=$?
exit "$status"
