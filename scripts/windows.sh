#!/usr/bin/env bash
# Builds dbdrop for 64-bit Windows on Debian 12, with its Windows tests, and makes the installer:
#
#   scripts/windows.sh [BUILD_DIR]         BUILD_DIR defaults to build-windows/ in the checkout
#
# Steps: installs what is missing (scripts/windows/install-deps.sh; root or sudo only then); builds Qt
# for Windows from Debian's own qt6-base source and GoogleTest from /usr/src/googletest, each once, into
# the cache; cross-compiles the program and its tests with mingw-w64 (a Release build) into BUILD_DIR/bin;
# and runs "cpack -G NSIS", which leaves BUILD_DIR/dbdrop-<version>-win64.exe.
#
#   DBDROP_CACHE_DIR   the cache (default ${XDG_CACHE_HOME:-~/.cache}/dbdrop): one folder for each Qt and
#                      GoogleTest version and compiler version, reused by every later run
#   DBDROP_JOBS        parallel jobs (default: every processor)
#
# What each step took is printed at the end, and written to BUILD_DIR/windows-build-times.txt.
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build-windows}
cache=${DBDROP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dbdrop}
jobs=${DBDROP_JOBS:-$(nproc)}

"$root/scripts/windows/install-deps.sh"

times=()
step() {
  local name=$1 started=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - started)))")
}

build_qt() { qt=$("$root/scripts/windows/build-qt.sh" "$cache" "$jobs"); }
build_googletest() { googletest=$("$root/scripts/windows/build-googletest.sh" "$cache" "$jobs"); }
step "Qt for Windows" build_qt
step "GoogleTest" build_googletest

configure_and_build() {
  cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$qt;$googletest" \
    -DCMAKE_FIND_ROOT_PATH="$qt;$googletest" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DDBDROP_TESTS=ON -DDBDROP_BENCH=OFF >/dev/null
  cmake --build "$build_dir" -j "$jobs"
}
step "dbdrop and its tests" configure_and_build

make_installer() {
  rm -f "$build_dir"/dbdrop-*-win64.exe
  (cd "$build_dir" && cpack -G NSIS >/dev/null)
}
step "installer" make_installer

installers=("$build_dir"/dbdrop-*-win64.exe)
[[ -f ${installers[0]} ]] || { echo "windows: cpack made no installer in $build_dir" >&2; exit 1; }
{
  echo "Windows build on $(nproc) processors, $jobs jobs:"
  printf '  %s\n' "${times[@]}"
} | tee "$build_dir/windows-build-times.txt" >&2
echo "windows: the program and its tests are in $build_dir/bin; the installer is ${installers[0]}" >&2
