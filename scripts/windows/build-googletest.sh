#!/usr/bin/env bash
# Builds GoogleTest (and GoogleMock) for 64-bit Windows (mingw-w64) from Debian's source of it in
# /usr/src/googletest (package googletest), into the cache:
#
#   scripts/windows/build-googletest.sh CACHE_DIR [JOBS]
#
# Prints the install prefix, CACHE_DIR/googletest-<version>-x86_64-w64-mingw32-gcc-<compiler version>, on
# stdout. As with Qt (build-qt.sh), the prefix appears only once it is complete.
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
root=$(cd -- "$here/../.." && pwd)
cache=${1:?usage: build-googletest.sh CACHE_DIR [JOBS]}
jobs=${2:-$(nproc)}
triplet=x86_64-w64-mingw32
source_dir=/usr/src/googletest

deb_version=$(dpkg-query -W -f='${Version}' googletest)
version=${deb_version#*:}
version=${version%%-*}
gcc_version=$("$triplet-g++-posix" -dumpversion)
prefix=$cache/googletest-$version-$triplet-gcc-$gcc_version
[[ $gcc_version == *posix* ]] || prefix=$prefix-posix

if [[ -f $prefix/lib/cmake/GTest/GTestConfig.cmake ]]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows: $*" >&2; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.googletest-build.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

log "GoogleTest $version for Windows is not in $cache yet: building it"
started=$SECONDS
# Static libraries, linked into each test; the C++ runtime is the compiler's DLL as for the program.
cmake -S "$source_dir" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_GMOCK=ON -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=ON \
  >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
DESTDIR=$work/stage cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { tail -40 "$work/install.log" >&2; exit 1; }
printf 'googletest %s\n%s\n' "$deb_version" "$("$triplet-g++-posix" --version | head -1)" >"$work/stage$prefix/BUILT-FROM"
if ! mv -T -- "$work/stage$prefix" "$prefix" 2>/dev/null; then
  [[ -f $prefix/lib/cmake/GTest/GTestConfig.cmake ]] || { log "cannot move GoogleTest into $prefix"; exit 1; }
fi
log "GoogleTest built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
