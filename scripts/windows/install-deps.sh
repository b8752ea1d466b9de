#!/usr/bin/env bash
# Installs what the Windows build (scripts/windows.sh) and its runs under Wine need on Debian 12. Safe to run
# again: when every package is installed already, apt is not touched at all. Needs root (or sudo) only
# when something is missing. DBDROP_SKIP_DEPS=1 skips it entirely.
set -euo pipefail

if [[ ${DBDROP_SKIP_DEPS:-0} == 1 ]]; then
  exit 0
fi

packages=(
  # the cross compiler: the posix-thread variant, which std::thread needs, with its binutils (windres) and
  # the Windows headers and import libraries
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  # building: Qt's host tools (moc, rcc, uic and their CMake packages) of the version whose source is
  # built for Windows; qtbase_cs.qm; Debian's GoogleTest source
  cmake ninja-build qt6-base-dev qt6-base-dev-tools qt6-translations-l10n googletest
  # getting and unpacking Debian's qt6-base source (dpkg-source; Qt 6.4's syncqt is a Perl script)
  dpkg-dev xz-utils perl ca-certificates
  # the installer
  nsis
  # running the Windows programs and their tests; Wine's own Windows fonts (Tahoma, MS Sans Serif),
  # which the window's stored layout names and which Wine only recommends
  wine64 wine fonts-wine
)

missing_packages() {
  local p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ $status == installed ]] || printf '%s\n' "$p"
  done
}

mapfile -t missing < <(missing_packages)
(( ${#missing[@]} == 0 )) && exit 0

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    if [[ -t 0 ]]; then sudo "$@"; else sudo -n "$@"; fi
  else
    echo "windows: must run as root to install ${missing[*]}" >&2
    exit 1
  fi
}

log=$(mktemp /tmp/dbdrop-windows-deps.XXXXXX.log)
trap 'rm -f -- "$log"' EXIT
echo "windows: installing ${missing[*]}" >&2
apt_opts=(-y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=300)
if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" update </dev/null >"$log" 2>&1 ||
   ! as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install --no-install-recommends \
       "${missing[@]}" </dev/null >>"$log" 2>&1; then
  echo "windows: installing packages failed; last lines of apt's output:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
mapfile -t still < <(missing_packages)
if (( ${#still[@]} > 0 )); then
  echo "windows: still not installed: ${still[*]}" >&2
  exit 1
fi
