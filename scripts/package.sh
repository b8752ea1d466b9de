#!/usr/bin/env bash
# Builds the Debian package of dbdrop:  scripts/package.sh [BUILD_DIR]
# BUILD_DIR defaults to build-package/ in the repository; the package, dbdrop_<version>_<arch>.deb, lands
# there and its path is printed last. Builds the program alone (no tests, no benchmarks), stripped, and runs
# "cpack -G DEB", which takes the dependencies from dpkg-shlibdeps. Installs what is missing first
# (scripts/install-deps.sh, with sudo when not root; DBDROP_SKIP_DEPS=1 skips it).
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$root/build-package}
(( $# <= 1 )) || { echo "usage: scripts/package.sh [BUILD_DIR]" >&2; exit 2; }
"$root/scripts/install-deps.sh"
for tool in cmake cpack dpkg-shlibdeps dpkg-deb dpkg-buildflags; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Compiler and linker flags as Debian's own packages are built with, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
unset CPPFLAGS
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DDBDROP_TESTS=OFF -DDBDROP_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
rm -f -- "$build_dir"/dbdrop_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build_dir"/dbdrop_*.deb)
(( ${#debs[@]} == 1 )) || { echo "package: cpack left ${#debs[@]} packages in $build_dir" >&2; exit 1; }
printf '%s\n' "${debs[0]}"
