#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (mingw-w64) from Debian's own qt6-base source package, of the same version
# as the installed host tools (moc, rcc, uic from qt6-base-dev-tools), into the cache:
#
#   scripts/windows/build-qt.sh CACHE_DIR [JOBS]
#
# Prints the install prefix, CACHE_DIR/qt-<version>-x86_64-w64-mingw32-gcc-<compiler version>, on stdout.
# The prefix only appears once it is complete: Qt is built and installed in a folder of its own beside it
# and renamed at the end, so an interrupted build is never taken for a finished one. When the prefix
# exists already it is used as it is.
#
# The source comes through a private deb-src entry: its own source list, package lists and cache in a
# temporary folder, so the system's apt set-up is never touched.
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
root=$(cd -- "$here/../.." && pwd)
cache=${1:?usage: build-qt.sh CACHE_DIR [JOBS]}
jobs=${2:-$(nproc)}
triplet=x86_64-w64-mingw32

deb_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
qt_version=${deb_version#*:}
qt_version=${qt_version%%[+-]*}
gcc_version=$("$triplet-g++-posix" -dumpversion)
prefix=$cache/qt-$qt_version-$triplet-gcc-$gcc_version
[[ $gcc_version == *posix* ]] || prefix=$prefix-posix

if [[ -f $prefix/lib/cmake/Qt6/Qt6Config.cmake ]]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows: $*" >&2; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.qt-build.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# apt's download user must be able to enter the folder.
chmod 755 "$work"

log "Qt $qt_version for Windows is not in $cache yet: building it (Debian's qt6-base $deb_version)"
. /etc/os-release
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
cat >"$work/apt/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: ${DBDROP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: ${DBDROP_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
Suites: $VERSION_CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-q
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
  -o Dir::State::Lists="$work/apt/lists"
  -o Dir::Cache="$work/apt/cache")
apt-get "${apt_opts[@]}" update >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log" >&2; exit 1; }
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "qt6-base=$deb_version") \
  >>"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log" >&2; log "qt6-base $deb_version: no source"; exit 1; }
# dpkg-source checks the files against the .dsc and applies Debian's patches (security fixes among them),
# so that the Windows Qt is the host's Qt.
dpkg-source -x "$work/src/qt6-base_${deb_version#*:}.dsc" "$work/src/qtbase" >>"$work/apt.log" 2>&1 ||
  { tail -20 "$work/apt.log" >&2; exit 1; }

# Only what dbdrop and its tests use: Core, Gui, Widgets, Test, the windows and offscreen platforms and the
# windowsvista style; no image format plugins and no direct2d platform (Direct2D 1.1 off; FreeType stays,
# as the offscreen platform needs it). Direct2D itself stays: without it Qt 6.4's windows platform would not
# link, as it wants Gui's DirectWrite font database, which is then left out. Debian's tarball has no wintab.h
# (tablet events); OpenGL cannot be switched off by FEATURE_opengl, only by INPUT_opengl. Every third-party
# library is Qt's own copy: the mingw tree has none of them, and pkg-config would only find the host's.
options=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_pkg_config=OFF
  -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_network=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=ON
  -DFEATURE_tabletevent=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
  -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_jpeg=OFF
  -DFEATURE_direct2d1_1=OFF
  -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_androiddeployqt=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF
  -DFEATURE_system_md4c=OFF
)
started=$SECONDS
log "configuring Qt"
cmake -S "$work/src/qtbase" -B "$work/build" "${options[@]}" >"$work/configure.log" 2>&1 ||
  { tail -40 "$work/configure.log" >&2; exit 1; }
log "building Qt with $jobs jobs"
if ! cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1; then
  # The build's own log is kept beside the cache: the work folder goes.
  cp "$work/build.log" "$cache/qt-build-failed.log"
  grep -E -A3 '^FAILED:|error:' "$work/build.log" | head -60 >&2
  log "building Qt failed; its log is $cache/qt-build-failed.log"
  exit 1
fi
# Installed under a folder of its own, with the final prefix inside it, then moved into place.
DESTDIR=$work/stage cmake --install "$work/build" --strip >"$work/install.log" 2>&1 ||
  { tail -40 "$work/install.log" >&2; exit 1; }
printf 'qt6-base %s\n%s\n' "$deb_version" "$("$triplet-g++-posix" --version | head -1)" >"$work/stage$prefix/BUILT-FROM"
if ! mv -T -- "$work/stage$prefix" "$prefix" 2>/dev/null; then
  # Another build finished first; its prefix is as good as this one.
  [[ -f $prefix/lib/cmake/Qt6/Qt6Config.cmake ]] || { log "cannot move Qt into $prefix"; exit 1; }
fi
log "Qt built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
