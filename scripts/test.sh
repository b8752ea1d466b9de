#!/usr/bin/env bash
# Installs what is missing, then runs four stages and fails when any of them fails:
#   1. the build in build/ and every test but those under Wine; DBDROP_TEST_LINUX=0 skips it;
#   2. the same built with AddressSanitizer and UndefinedBehaviorSanitizer (Debug, so that Qt's own checks
#      are on too) in build-asan-ci/; DBDROP_TEST_SANITIZE=0 skips it;
#   3. a short run of each libFuzzer target (scripts/fuzz.sh, build-fuzz-ci/), DBDROP_FUZZ_SECONDS seconds
#      each (default 60); DBDROP_TEST_FUZZ=0 skips it;
#   4. the Windows build (scripts/windows.sh: Qt for Windows from its cache, built there first when it is
#      not, then dbdrop.exe, the Windows tests and the installer in build-windows/) and its tests under Wine
#      (ctest -L wine in build/, which builds the Linux side of them); DBDROP_TEST_WINDOWS=0 skips it.
#      Qt and GoogleTest for Windows, when they are not in the cache, are built in the background from the
#      start, at the lowest priority (log: build-windows/prebuild.log).
# scripts/test.sh [ctest arguments...]: the arguments go to every ctest run. DBDROP_BUILD_DIR,
# DBDROP_ASAN_BUILD_DIR, DBDROP_FUZZ_BUILD_DIR and DBDROP_WINDOWS_BUILD_DIR change the folders,
# DBDROP_TEST_JOBS the tests run at once.
# The stage functions are called through run_stage:
# shellcheck disable=SC2317
set -euo pipefail

# The same UTF-8 locale everywhere: command-line clients that tests run (tsql, psql, mariadb) convert
# names by the locale, and a bare environment would give them ASCII.
export LC_ALL=${DBDROP_TEST_LOCALE:-C.UTF-8}
unset LANGUAGE

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DBDROP_BUILD_DIR:-$root/build}
asan_dir=${DBDROP_ASAN_BUILD_DIR:-$root/build-asan-ci}
fuzz_dir=${DBDROP_FUZZ_BUILD_DIR:-$root/build-fuzz-ci}
windows_dir=${DBDROP_WINDOWS_BUILD_DIR:-$root/build-windows}
jobs=${DBDROP_TEST_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
fuzz_seconds=${DBDROP_FUZZ_SECONDS:-60}
ctest_args=("$@")

"$root/scripts/install-deps.sh"

# Qt and GoogleTest for Windows are most of the Windows stage's time when they are not in the cache yet
# (scripts/windows.sh's cache). They are built in the background from the start, at the lowest priority,
# so that they take the processors that the Linux stages leave idle while their tests wait on servers and
# time-outs. The Windows stage waits for them; scripts/windows.sh builds them itself if this failed.
prebuild_pid=
prebuild_log=$windows_dir/prebuild.log
stop_prebuild() {
  [[ -n $prebuild_pid ]] && kill -TERM -- "-$prebuild_pid" 2>/dev/null
  return 0
}
if [[ ${DBDROP_TEST_WINDOWS:-1} != 0 ]]; then
  "$root/scripts/windows/install-deps.sh"
  mkdir -p "$windows_dir"
  cache=${DBDROP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dbdrop}
  # A session of its own, so that an early end of this script stops the whole build. Where the kernel
  # groups the processes of each session for scheduling (autogroup), a nice value only counts within the
  # session: the session's own group is made the lowest priority too.
  # shellcheck disable=SC2016  # the inner script's own arguments
  setsid --wait nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null
    "$1/scripts/windows/build-qt.sh" "$2" "$3" && "$1/scripts/windows/build-googletest.sh" "$2" "$3"' \
    prebuild "$root" "$cache" "$(nproc)" </dev/null >/dev/null 2>"$prebuild_log" &
  prebuild_pid=$!
  trap stop_prebuild EXIT
fi

# Builds into $1 (further arguments go to cmake) and runs every test there but those under Wine, which
# stage 4 runs once the Windows build exists; ctest's output is also kept in $1/ctest.log for the summary.
build_and_test() {
  local dir=$1
  shift
  mkdir -p "$dir"
  rm -f -- "$dir/ctest.log"
  "$root/scripts/build.sh" "$dir" -DDBDROP_WINDOWS_BUILD_DIR="$windows_dir" "$@" || return
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs" -LE '^wine$' "${ctest_args[@]}" \
     </dev/null 2>&1 | tee "$dir/ctest.log")
}

sanitized_tests() {
  # A finding ends the test that caused it, with the stack of where it happened.
  local -x ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
  local -x UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  build_and_test "$asan_dir" -DDBDROP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
}

fuzz_runs() {
  mkdir -p "$fuzz_dir"
  rm -f -- "$fuzz_dir/fuzz.log"
  DBDROP_FUZZ_BUILD_DIR=$fuzz_dir "$root/scripts/fuzz.sh" "$fuzz_seconds" 2>&1 | tee "$fuzz_dir/fuzz.log"
}

# The Windows build, then the tests labelled wine in the Linux build (the host side of those tests and
# the fixtures are Linux programs); a missing Windows program fails them instead of skipping them.
windows_tests() {
  mkdir -p "$build_dir"
  local log=$build_dir/ctest-wine.log start=$SECONDS
  rm -f -- "$log"
  if [[ -n $prebuild_pid ]]; then
    wait "$prebuild_pid" || { echo "Qt or GoogleTest for Windows, built in the background, failed:"; tail -n 20 "$prebuild_log"; }
    prebuild_pid=
  fi
  local waited=$(( SECONDS - start ))
  DBDROP_WINDOWS_BUILD_DIR=$windows_dir "$root/scripts/windows.sh" "$windows_dir" || return
  local windows=$(( SECONDS - start - waited ))
  "$root/scripts/build.sh" "$build_dir" -DDBDROP_WINDOWS_BUILD_DIR="$windows_dir" || return
  local linux=$(( SECONDS - start - waited - windows ))
  (cd "$build_dir" && DBDROP_WINE_REQUIRED=1 ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs" \
     -L '^wine$' "${ctest_args[@]}" </dev/null 2>&1 | tee "$log")
  local rc=${PIPESTATUS[0]} tests=$(( SECONDS - start - waited - windows - linux ))
  printf 'windows build: waited for Qt %dm%02ds, scripts/windows.sh %dm%02ds, Linux build %dm%02ds, tests under Wine %dm%02ds\n' \
    $(( waited / 60 )) $(( waited % 60 )) $(( windows / 60 )) $(( windows % 60 )) $(( linux / 60 )) $(( linux % 60 )) \
    $(( tests / 60 )) $(( tests % 60 )) | tee -a "$log"
  return "$rc"
}

status=0
summary=()
# run_stage <name> <log> <command...>: runs the command and notes its result, its wall time and the
# closing lines of its log (ctest's "... tests passed, ... failed out of N", the fuzz targets' executions).
run_stage() {
  local name=$1 log=$2 start=$SECONDS rc=0
  shift 2
  echo "=== $name"
  "$@" || rc=$?
  local elapsed=$(( SECONDS - start )) result="passed"
  if (( rc != 0 )); then
    result="FAILED (exit code $rc)"
    status=1
  fi
  summary+=("$(printf '%s: %s in %dm%02ds' "$name" "$result" $(( elapsed / 60 )) $(( elapsed % 60 )))")
  if [[ -f $log ]]; then
    while IFS= read -r line; do
      summary+=("    $line")
    done < <(grep -E 'tests passed|tests failed|^fuzz_[a-z]+: |^windows build:? ' "$log" || true)
  fi
}

if [[ ${DBDROP_TEST_LINUX:-1} != 0 ]]; then
  run_stage "tests" "$build_dir/ctest.log" build_and_test "$build_dir"
fi
if [[ ${DBDROP_TEST_SANITIZE:-1} != 0 ]]; then
  run_stage "sanitizer tests" "$asan_dir/ctest.log" sanitized_tests
fi
if [[ ${DBDROP_TEST_FUZZ:-1} != 0 ]]; then
  run_stage "fuzzing" "$fuzz_dir/fuzz.log" fuzz_runs
fi
if [[ ${DBDROP_TEST_WINDOWS:-1} != 0 ]]; then
  run_stage "windows tests (under Wine)" "$build_dir/ctest-wine.log" windows_tests
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
