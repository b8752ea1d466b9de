#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while: scripts/fuzz.sh [seconds-per-target]
#   (default 60). Each target starts from a copy of its seed corpus (tests/fuzz/corpus/<target>) and the
#   saved regression inputs; what it finds on the way stays in the copy, the repository is not written.
#   An input that breaks a property, crashes, leaks or hangs is kept in <build>/fuzz-artifacts/<target>/
#   and the script fails. Reproduce one with: <build>/tests/fuzz/fuzz_<target> <file>
# DBDROP_FUZZ_BUILD_DIR changes the build folder (default build-fuzz/), DBDROP_FUZZ_TARGETS the targets
# (default "connstring datalink tdswire"), DBDROP_FUZZ_JOBS the parallel builds.
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build_dir=${DBDROP_FUZZ_BUILD_DIR:-$root/build-fuzz}
read -r -a targets <<<"${DBDROP_FUZZ_TARGETS:-connstring datalink tdswire}"
jobs=${DBDROP_FUZZ_JOBS:-$(nproc)}

if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Debug, so that Qt's own bounds checks (Q_ASSERT in QString and QList) are on; -O1 for speed.
cmake -S "$root" -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDBDROP_SANITIZE=ON -DDBDROP_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/dbdrop-fuzz.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

status=0
summary=()
for target in "${targets[@]}"; do
  corpus=$work/$target
  artifacts=$build_dir/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  cp -- "$root/tests/fuzz/corpus/$target"/* "$corpus/"
  regressions=()
  if [[ -d $root/tests/fuzz/regressions/$target ]]; then
    regressions=("$root/tests/fuzz/regressions/$target")
  fi
  log=$work/$target.log
  echo "fuzz: $target for $seconds s"
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -max_len=8192
           -artifact_prefix="$artifacts/")
  case $target in
    connstring|datalink) options+=(-dict="$root/tests/fuzz/connstring.dict") ;;
  esac
  # libFuzzer adds what it finds to the first folder only: the copy.
  rc=0
  (cd "$work" && "$build_dir/tests/fuzz/fuzz_$target" "${options[@]}" "$corpus" "${regressions[@]}" \
     </dev/null >"$log" 2>&1) || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if (( rc != 0 )); then
    status=1
    echo "fuzz: $target FAILED (exit code $rc); the end of its output:" >&2
    tail -n 60 "$log" >&2
    summary+=("fuzz_$target: FAILED after ${executions:-?} executions; inputs kept in $artifacts")
  else
    summary+=("fuzz_$target: ${executions:-?} executions in $seconds s, no failure")
  fi
done

printf '%s\n' "${summary[@]}"
exit "$status"
