#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them all and prints the results table together with the machine
# it ran on:  scripts/bench.sh [--quick] [--write-results]
#   --quick          few repetitions and runs, no MariaDB: proves that everything works, measures little
#   --write-results  also copies the table to bench/RESULTS.md
# The table (results.md, results.json) and the raw results land in DBDROP_BENCH_OUT, by default
# bench-results/ in the build folder.
#
# Environment: DBDROP_BENCH_BUILD_DIR (default build-bench/ in the repository), DBDROP_BENCH_OUT,
# DBDROP_BENCH_REPETITIONS (10), DBDROP_BENCH_STARTUP_RUNS (60, in 6 rounds), DBDROP_BENCH_MARIADB=0 (skip MariaDB),
# DBDROP_BENCH_MARIADB_DATABASES (10000), DBDROP_BENCH_XVFB=0 (skip the start-up under Xvfb),
# DBDROP_BENCH_WINE=0 (skip the Windows build under Wine), DBDROP_BENCH_WINDOWS_BUILD_DIR (default
# build-bench-windows/; Qt for Windows comes from scripts/windows.sh's cache, DBDROP_CACHE_DIR).
set -euo pipefail

# Names and client output in one UTF-8 locale, as the tests have them.
export LC_ALL=C.UTF-8
unset LANGUAGE

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build=${DBDROP_BENCH_BUILD_DIR:-$root/build-bench}
out=${DBDROP_BENCH_OUT:-$build/bench-results}
repetitions=${DBDROP_BENCH_REPETITIONS:-10}
startup_runs=${DBDROP_BENCH_STARTUP_RUNS:-60}
startup_rounds=6
use_mariadb=${DBDROP_BENCH_MARIADB:-1}
mariadb_databases=${DBDROP_BENCH_MARIADB_DATABASES:-10000}
use_xvfb=${DBDROP_BENCH_XVFB:-1}
min_time=0.5
sizes=1000,10000,100000
remove_sizes=1000,10000
memory_names=100000
servers_arg=()
write_results=0

for arg in "$@"; do
  case $arg in
    --quick)
      repetitions=2 startup_runs=10 startup_rounds=2 use_mariadb=0 min_time=0.05
      sizes=1000,10000 remove_sizes=1000 memory_names=10000
      ;;
    --write-results) write_results=1 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--write-results]" >&2; exit 2 ;;
  esac
done

say() { printf 'bench: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

command -v hyperfine >/dev/null 2>&1 || {
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    say "installing hyperfine"
    apt-get install -y -q hyperfine >/dev/null || die "cannot install hyperfine"
  else
    die "hyperfine is missing (apt-get install hyperfine)"
  fi
}
if [[ $use_mariadb == 1 && $(id -u) -ne 0 ]]; then
  say "not root: MariaDB skipped (scripts/test-servers/mariadb.sh needs root)"
  use_mariadb=0
fi

tmp=$(mktemp -d -t dbdrop-bench.XXXXXX)
mariadb_dir=$tmp/servers/mariadb
mariadb_started=0
wine_started=0
started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $mariadb_started == 1 ]]; then
    bash "$root/scripts/test-servers/mariadb.sh" stop "$mariadb_dir" >/dev/null 2>&1 || true
  fi
  if [[ $wine_started == 1 ]]; then
    bash "$root/scripts/test-servers/wine.sh" stop "$tmp/wine" >/dev/null 2>&1 || true
  fi
  rm -rf -- "$tmp"
}
trap cleanup EXIT

say "building in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDBDROP_TESTS=ON -DDBDROP_BENCH=ON >"$tmp/cmake.log" 2>&1 ||
  { tail -n 30 "$tmp/cmake.log" >&2; die "cmake failed"; }
cmake --build "$build" -j "$(nproc)" --target list_bench dbdrop-startup-probe bench-minimal-dialog \
  bench-editor-alone bench_report dbdrop-tdsserver dbdrop >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log" >&2; die "build failed"; }
bin=$build/bench
tdsserver=$build/tests/tdsserver/dbdrop-tdsserver
mkdir -p "$out"

# Starts dbdrop-tdsserver with N generated databases in the background; sets tds_pid and tds_port.
start_tds() {
  local fifo=$tmp/tds.$1.out line=
  "$tdsserver" --databases-count "$1" >"$fifo" 2>"$tmp/tds.$1.err" </dev/null &
  tds_pid=$!
  started_pids+=("$tds_pid")
  local i
  for (( i = 0; i < 600; i++ )); do
    line=$(grep -m1 '^PORT ' "$fifo" 2>/dev/null || true)
    [[ -n $line ]] && break
    kill -0 "$tds_pid" 2>/dev/null || die "dbdrop-tdsserver ended: $(cat "$tmp/tds.$1.err")"
    sleep 0.05
  done
  [[ -n $line ]] || die "dbdrop-tdsserver did not report its port"
  tds_port=${line#PORT }
}
stop_tds() {
  kill "$tds_pid" 2>/dev/null || true
  wait "$tds_pid" 2>/dev/null || true
}
tds_odbc() {
  printf 'Driver={FreeTDS};Server=127.0.0.1;Port=%s;UID=sa;PWD=Test-Passw0rd;TDS_Version=7.4;ClientCharset=UTF-8;' "$1"
}

# --- the machine --------------------------------------------------------------------------------
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
{
  echo "cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  # shellcheck disable=SC1091
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "kernel=$(uname -r)"
  echo "qt=$(version_of libqt6core6)"
  echo "unixodbc=$(version_of unixodbc)"
  echo "freetds=$(version_of tdsodbc)"
  echo "mariadb=$(version_of mariadb-server)"
  echo "mariadb_odbc=$(version_of odbc-mariadb)"
  echo "compiler=$(c++ --version | head -n 1)"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- 2>/dev/null || echo '+changes')"
  echo "load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "repetitions=$repetitions"
} >"$tmp/machine.txt"

# --- listing and removal ------------------------------------------------------------------------
if [[ $use_mariadb == 1 ]]; then
  say "starting MariaDB and creating $mariadb_databases databases"
  bash "$root/scripts/test-servers/mariadb.sh" start "$mariadb_dir" >/dev/null
  mariadb_started=1
  # One client session for all of them: a process per statement would take minutes.
  seq -f 'CREATE DATABASE bench_%06g;' 1 "$mariadb_databases" |
    mariadb --defaults-file="$mariadb_dir/client.cnf" --connect-timeout=10 ||
    die "cannot create the MariaDB databases"
  servers_arg=(--servers="$tmp/servers")
fi

# One process per server and size, each with its one window, as the program has it: lists of other
# sizes in the same heap would change what a reload costs.
list_bench() {  # name, list_bench arguments...
  local name=$1
  shift
  say "listing and removal: $name ($repetitions repetitions)"
  QT_QPA_PLATFORM=offscreen "$bin/list_bench" "$@" \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time" \
    --benchmark_out="$out/list-$name.json" --benchmark_out_format=json >"$out/list-$name.txt" 2>"$tmp/list.err" ||
    { tail -n 30 "$tmp/list.err" >&2; die "list_bench failed"; }
  list_args+=(--list "$out/list-$name.json")
}
list_args=()
IFS=, read -r -a size_list <<<"$sizes"
for n in "${size_list[@]}"; do
  remove=
  [[ ,$remove_sizes, == *,$n,* ]] && remove=$n
  list_bench "tds-$n" --sizes="$n" --remove-sizes="$remove"
done
if [[ $use_mariadb == 1 ]]; then
  list_bench mariadb "${servers_arg[@]}" --sizes= --remove-sizes=
fi

if [[ $mariadb_started == 1 ]]; then
  bash "$root/scripts/test-servers/mariadb.sh" stop "$mariadb_dir" >/dev/null
  mariadb_started=0
fi

# --- start-up -----------------------------------------------------------------------------------
# Rounds of a few runs of every program in turn: hyperfine runs one command's runs back to back, and
# drift in the machine's load between commands would otherwise fall on their ratio.
# startup_rounds_of RUNNER SUFFIX OUT: the programs are RUNNER<name>SUFFIX (a folder, or a loader and
# its space), each round's results OUT-<round>.json.
startup_rounds_of() {
  local round
  for (( round = 1; round <= startup_rounds; round++ )); do
    hyperfine -N --style basic --warmup 2 --runs "$(( startup_runs / startup_rounds ))" \
      --export-json "$3-$round.json" \
      -n dbdrop "$1dbdrop-startup-probe$2" \
      -n empty-dialog "$1bench-minimal-dialog$2" \
      -n text-dialog "$1bench-minimal-dialog$2 --text" \
      -n editor-alone "$1bench-editor-alone$2" >"$3-$round.txt" 2>&1 ||
      { cat "$3-$round.txt" >&2; return 1; }
  done
}
# The rounds' result files OUT-<round>.json, comma-separated, as bench_report takes them.
startup_files_of() {
  local round files=()
  for (( round = 1; round <= startup_rounds; round++ )); do
    files+=("$1-$round.json")
  done
  (IFS=,; echo "${files[*]}")
}
startup() {  # platform label, file prefix; sets startup_files
  say "start-up on $1 ($startup_rounds rounds of $(( startup_runs / startup_rounds )) runs each)"
  startup_rounds_of "$bin/" "" "$2" || die "start-up measurement failed"
  startup_files=$(startup_files_of "$2")
}
startup_args=()
QT_QPA_PLATFORM=offscreen startup offscreen "$out/startup-offscreen"
startup_args+=(--startup "offscreen=$startup_files")
if [[ $use_xvfb == 1 ]] && command -v Xvfb >/dev/null 2>&1; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/xvfb.display" >"$tmp/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  started_pids+=("$xvfb_pid")
  for (( i = 0; i < 100; i++ )); do
    [[ -s $tmp/xvfb.display ]] && break
    sleep 0.05
  done
  if [[ -s $tmp/xvfb.display ]]; then
    DISPLAY=:$(head -n 1 "$tmp/xvfb.display") QT_QPA_PLATFORM=xcb startup "xcb (Xvfb)" "$out/startup-xcb"
    startup_args+=(--startup "xcb under Xvfb=$startup_files")
  else
    say "Xvfb did not start; start-up measured offscreen only"
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
fi

# Instruction counts of the same start-ups, which the machine's load does not change.
startup_instructions=
if command -v valgrind >/dev/null 2>&1; then
  say "start-up instruction counts (callgrind)"
  {
    for program in dbdrop:dbdrop-startup-probe empty-dialog:bench-minimal-dialog \
        "text-dialog:bench-minimal-dialog --text" editor-alone:bench-editor-alone; do
      read -r -a command <<<"${program#*:}"
      count=$(QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        "$bin/${command[0]}" "${command[@]:1}" 2>&1 | sed -n 's/^==[0-9]*== Collected : //p')
      echo "${program%%:*}=$count"
    done
  } >"$out/startup-instructions.txt"
  startup_instructions=$out/startup-instructions.txt
fi
[[ -n $startup_instructions ]] && startup_args+=(--startup-instructions "$startup_instructions")

# --- the Windows build under Wine ----------------------------------------------------------------
# The same measures of the Windows build, run under Wine on a virtual display (scripts/test-servers/wine.sh)
# on Qt's windows platform: the start-up probe and its baselines as whole processes, each run a Windows
# process started by Wine, in rounds; the listing of 10,000 names paired with the bare ODBC floor in one
# Windows process (paired_list_bench: list_bench's pairing without Google Benchmark), against
# dbdrop-tdsserver on the host through the host's FreeTDS.
use_wine=${DBDROP_BENCH_WINE:-1}
wine_build=${DBDROP_BENCH_WINDOWS_BUILD_DIR:-$root/build-bench-windows}
wine_names=10000
if [[ $use_wine == 1 ]]; then
  say "building the Windows benchmarks in $wine_build"
  "$root/scripts/windows/install-deps.sh"
  cache=${DBDROP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dbdrop}
  qt=$("$root/scripts/windows/build-qt.sh" "$cache" "$(nproc)")
  googletest=$("$root/scripts/windows/build-googletest.sh" "$cache" "$(nproc)")
  cmake -S "$root" -B "$wine_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$qt;$googletest" -DCMAKE_FIND_ROOT_PATH="$qt;$googletest" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DDBDROP_TESTS=ON -DDBDROP_BENCH=ON >"$tmp/cmake-windows.log" 2>&1 ||
    { tail -n 30 "$tmp/cmake-windows.log" >&2; die "cmake for Windows failed"; }
  cmake --build "$wine_build" -j "$(nproc)" --target dbdrop-startup-probe bench-minimal-dialog bench-editor-alone \
    paired_list_bench dbdrop_windows_runtime >"$tmp/build-windows.log" 2>&1 ||
    { tail -n 30 "$tmp/build-windows.log" >&2; die "the Windows build failed"; }
  wbin=$wine_build/bin
  bash "$root/scripts/test-servers/wine.sh" start "$tmp/wine" >/dev/null || die "no Wine environment"
  wine_started=1
  # Runs a command in the prefix's environment, in the Windows build's bin/, with Qt's windows platform
  # (Wine keeps QT_ variables from Windows programs; WINEQT_QPA_PLATFORM reaches them as QT_QPA_PLATFORM).
  in_wine() {
    (
      while IFS= read -r line; do
        [[ $line == *=* ]] && export "${line%%=*}=${line#*=}"
      done < "$tmp/wine/wine.env"
      unset QT_QPA_PLATFORM
      export WINEQT_QPA_PLATFORM=windows
      cd "$wbin"
      "$@"
    )
  }
  # $WINE comes from the prefix's environment, which in_wine sets.
  wine_startup_rounds() { startup_rounds_of "$WINE " .exe "$out/startup-wine"; }
  say "start-up of the Windows build under Wine ($startup_rounds rounds of $(( startup_runs / startup_rounds )) runs each)"
  in_wine wine_startup_rounds || die "the start-up measurement under Wine failed"
  startup_args+=(--startup "Windows build under Wine (Xvfb)=$(startup_files_of "$out/startup-wine")")

  start_tds "$wine_names"
  say "listing under Wine: $wine_names names ($repetitions repetitions)"
  wine_list() {
    "$WINE" paired_list_bench.exe --odbc="$(tds_odbc "$tds_port")" --name="list/wine_tds/$wine_names" \
      --repetitions="$repetitions" >"$tmp/list-wine.json" 2>"$tmp/list-wine.err"
  }
  in_wine wine_list || { tail -n 30 "$tmp/list-wine.err" >&2; die "paired_list_bench failed under Wine"; }
  stop_tds
  tr -d '\r' <"$tmp/list-wine.json" >"$out/list-wine_tds-$wine_names.json"
  list_args+=(--list "$out/list-wine_tds-$wine_names.json")
  bash "$root/scripts/test-servers/wine.sh" stop "$tmp/wine" >/dev/null 2>&1 || true
  wine_started=0
fi

# --- peak memory --------------------------------------------------------------------------------
# Prints "<listed> <maxrss KiB>" of one probe run against a server with N generated databases.
probe_memory() {
  start_tds "$1"
  local log=$tmp/probe.$1.log
  DBDROP_PROBE_CONNECT=$(tds_odbc "$tds_port") DBDROP_PROBE_RSS=1 QT_QPA_PLATFORM=offscreen \
    "$bin/dbdrop-startup-probe" >/dev/null 2>"$log" || { cat "$log" >&2; die "the probe failed"; }
  if command -v heaptrack >/dev/null 2>&1 && command -v heaptrack_print >/dev/null 2>&1; then
    DBDROP_PROBE_CONNECT=$(tds_odbc "$tds_port") QT_QPA_PLATFORM=offscreen \
      heaptrack -o "$tmp/heap.$1" "$bin/dbdrop-startup-probe" >/dev/null 2>&1 || true
    heap=$(heaptrack_print "$tmp/heap.$1".* 2>/dev/null | sed -n 's/^peak heap memory consumption: //p')
  else
    heap=
  fi
  stop_tds
  listed=$(sed -n 's/^probe: listed //p' "$log")
  rss=$(sed -n 's/^probe: maxrss_kib //p' "$log")
}
# heaptrack prints sizes as 20.91M, 151.00K or 512B (powers of 1000).
to_kib() {
  awk -v v="$1" 'BEGIN { if (v == "") exit; u = substr(v, length(v)); n = v + 0;
    f = (u == "G") ? 1e9 : (u == "M") ? 1e6 : (u == "K") ? 1e3 : 1; printf "%.0f", n * f / 1024 }'
}
say "peak memory"
probe_memory "$memory_names"
{ echo "names=$listed"; echo "rss_kib=$rss"; echo "heap_kib=$(to_kib "$heap")"; } >"$tmp/memory.txt"
probe_memory 0
{ echo "base_names=$listed"; echo "base_rss_kib=$rss"; echo "base_heap_kib=$(to_kib "$heap")"; } >>"$tmp/memory.txt"
DBDROP_PROBE_RSS=1 QT_QPA_PLATFORM=offscreen "$bin/bench-minimal-dialog" --text 2>"$tmp/dialog.log" >/dev/null || true
echo "dialog_rss_kib=$(sed -n 's/^probe: maxrss_kib //p' "$tmp/dialog.log")" >>"$tmp/memory.txt"

echo "load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)" >>"$tmp/machine.txt"
cp "$tmp/machine.txt" "$tmp/memory.txt" "$out/"

# --- the table ----------------------------------------------------------------------------------
"$bin/bench_report" "${list_args[@]}" "${startup_args[@]}" --memory "$out/memory.txt" \
  --machine "$out/machine.txt" --markdown "$out/results.md" --json "$out/results.json"
if [[ $write_results == 1 ]]; then
  {
    cat "$out/results.md"
    # shellcheck disable=SC2016  # the backquotes are Markdown
    printf '\nProduced by `scripts/bench.sh`; raw results (Google Benchmark and hyperfine JSON) are written next to\n'
    printf 'results.md in the build folder. How the numbers are taken: bench/README.md.\n'
  } >"$root/bench/RESULTS.md"
  say "wrote bench/RESULTS.md"
fi
