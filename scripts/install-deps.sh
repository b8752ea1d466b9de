#!/usr/bin/env bash
# Installs what dbdrop needs to be built, run and tested on Debian 12, and registers the ODBC drivers.
# Safe to run again: when every package is installed already, apt is not touched at all.
# Needs root (or sudo) only when something is missing. Set DBDROP_SKIP_DEPS=1 to skip it entirely.
set -euo pipefail

if [[ ${DBDROP_SKIP_DEPS:-0} == 1 ]]; then
  exit 0
fi

packages=(
  # build
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-qpa-plugins libgl-dev
  # an empty title bar on X11: libxcb's header (the library is Qt's own; the tests link it)
  libxcb1-dev
  unixodbc unixodbc-dev odbcinst
  # naming the cause of a failed TLS handshake with a Transact-SQL server (GnuTLS, as FreeTDS uses)
  libgnutls28-dev
  # ODBC drivers
  tdsodbc freetds-bin odbc-postgresql odbc-mariadb
  # test servers and their clients
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # TLS in the TDS test server, the tests' certificates
  libssl-dev openssl ca-certificates
  # Kerberos: the tests' realm (a KDC, kadmin.local and kdb5_util, kinit/klist/kvno) and GSSAPI for the TDS
  # test server's Windows logins and for naming the cause of a failed one in the program (headers only)
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev
  # GUI tests without a display, screenshots: a virtual display, a small window manager for the frames,
  # xdotool to drive the windows, xprop
  xvfb xauth imagemagick fonts-dejavu-core openbox xdotool x11-utils
  # desktop entry check
  desktop-file-utils
  # the Debian package: cpack takes its dependencies from dpkg-shlibdeps; lintian and appstreamcli check it
  dpkg-dev lintian appstream
  # trying the package on a fresh Debian 12 system, and the scripts as a desktop user who is not root
  debootstrap sudo
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # process tools the scripts and their users rely on
  procps util-linux
)

missing_packages() {
  local p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ $status == installed ]] || printf '%s\n' "$p"
  done
}

# Whether sudo may ask for a password: only when the script was started at a terminal.
at_terminal=0
[[ -t 0 ]] && at_terminal=1

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    # At a terminal sudo may ask for the password; elsewhere it must not wait for one.
    if (( at_terminal )); then
      sudo "$@"
    else
      sudo -n "$@"
    fi
  else
    echo "install-deps: must run as root to install packages" >&2
    exit 1
  fi
}

log=$(mktemp /tmp/dbdrop-install-deps.XXXXXX.log)
policy_created=0
cleanup() {
  if [[ $policy_created == 1 ]]; then
    as_root rm -f /usr/sbin/policy-rc.d
  fi
  rm -f -- "$log"
}
trap cleanup EXIT

fail() {
  echo "install-deps: $1 failed; last lines of its output:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

mapfile -t missing < <(missing_packages)
if (( ${#missing[@]} > 0 )); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Package scripts must not start the system's database services: the tests start servers of their own,
  # and in a container without an init system a service start would fail the installation.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    policy_created=1
  fi
  # Debconf's questions (krb5-config asks for a default realm and writes /etc/krb5.conf) get their defaults
  # without a prompt; the tests never read that file, they name a krb5.conf of their own.
  apt_opts=(-y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=300
            -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" update </dev/null >"$log" 2>&1 ||
    fail "apt-get update"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install --no-install-recommends \
    "${missing[@]}" </dev/null >"$log" 2>&1 || fail "apt-get install"
  mapfile -t still < <(missing_packages)
  if (( ${#still[@]} > 0 )); then
    echo "install-deps: still not installed: ${still[*]}" >&2
    exit 1
  fi
fi

# The program and its tests name the drivers "FreeTDS", "PostgreSQL Unicode" and "MariaDB Unicode".
register_driver() {
  local name=$1 template=$2
  if odbcinst -q -d -n "$name" >/dev/null 2>&1; then
    return 0
  fi
  if [[ ! -f $template ]]; then
    echo "install-deps: ODBC driver \"$name\" is not registered and $template is missing" >&2
    exit 1
  fi
  echo "install-deps: registering ODBC driver \"$name\""
  as_root odbcinst -i -d -f "$template" >"$log" 2>&1 || fail "odbcinst -i -d -f $template"
  odbcinst -q -d -n "$name" >/dev/null 2>&1 || fail "registering \"$name\""
}
register_driver "FreeTDS" /usr/share/tdsodbc/odbcinst.ini
register_driver "PostgreSQL Unicode" /usr/share/psqlodbc/odbcinst.ini.template
register_driver "MariaDB Unicode" /usr/share/odbc-mariadb/odbcinst.ini.template
