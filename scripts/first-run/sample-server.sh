#!/usr/bin/env bash
# A scratch database server with a few sample databases, for trying dbdrop out, and an ODBC file DSN for it,
# so that the connection-string editor offers it under "Use Data Link File".
#
#   sample-server.sh start DIR DSN_FILE [postgres|mariadb]
#       Starts a throw-away server (scripts/test-servers/) with its data in DIR, on 127.0.0.1 and a port of
#       its own, creates the sample databases and writes DSN_FILE (mode 600: it holds the password).
#       A sample server that already runs in DIR is kept, with its data; sample databases that are missing
#       (dropped in an earlier run) are created again. The default server is PostgreSQL.
#   sample-server.sh stop DIR
#       Stops the server, removes its DSN_FILE (only a file that this script wrote) and DIR.
#   sample-server.sh status DIR
#       Exit code 0 while the sample server in DIR runs; prints "KIND PORT DSN_FILE".
#
# Run by root, the server belongs to the system's "postgres" user (PostgreSQL) or to root (MariaDB); run by
# any other user, it belongs to that user.
set -euo pipefail

FR_NAME=sample-server
# shellcheck source=scripts/first-run/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

# Database names are passed to the command-line clients as UTF-8.
export LC_ALL=C.UTF-8
unset LANGUAGE

usage() {
  printf 'usage: %s start DIR DSN_FILE [postgres|mariadb] | stop DIR | status DIR\n' "$(basename "$0")" >&2
  exit 2
}

# Loads DIR/sample.env (what an earlier start recorded) into KIND and DSN; false when there is none.
load_sample() {
  KIND='' DSN=''
  [[ -f $DIR/sample.env ]] || return 1
  local -A saved=()
  read_env_file "$DIR/sample.env" saved
  KIND=${saved[KIND]:-}
  DSN=${saved[DSN]:-}
  [[ $KIND == postgres || $KIND == mariadb ]]
}

# DIR usually lies in the shared temporary folder: use it only when it is a real folder of our own.
check_dir() {
  [[ ! -L $DIR ]] || fr_die "$DIR is a symbolic link; not used"
  if [[ -e $DIR ]]; then
    [[ -d $DIR ]] || fr_die "$DIR is not a folder"
    [[ $(stat -c %u -- "$DIR") == "$(id -u)" ]] || fr_die "$DIR belongs to someone else; not used"
  fi
}

# Loads the test server's server.env into SERVER; false when the server is not up.
load_server() {
  SERVER=()
  [[ -f $DIR/server/server.env ]] || return 1
  read_env_file "$DIR/server/server.env" SERVER
}

# True when the server recorded in DIR is running: its process exists and is the server program.
server_running() {
  load_sample || return 1
  load_server || return 1
  local pid=${SERVER[PID]:-} comm
  [[ -n $pid && -e /proc/$pid ]] || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
  case $KIND in
    postgres) [[ $comm == postgres ]] ;;
    mariadb) [[ $comm == mariadbd || $comm == mysqld ]] ;;
    *) return 1 ;;
  esac
}

# Runs a PostgreSQL client as the owner of the server's socket folder.
as_pg_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# Prints the names of the server's databases, one a line.
list_databases() {
  case $KIND in
    postgres)
      as_pg_owner "${SERVER[CLIENT]}" -X -q -A -t -v ON_ERROR_STOP=1 -h "${SERVER[SOCKET_DIR]}" \
        -p "${SERVER[PORT]}" -U postgres -d postgres -c 'SELECT datname FROM pg_database' </dev/null ;;
    mariadb)
      mariadb --defaults-file="${SERVER[DEFAULTS_FILE]}" -N -B -r -e 'SHOW DATABASES' </dev/null ;;
  esac
}

# Creates one database; the name is written as a delimited identifier of the server's dialect.
create_database() {
  local name=$1
  case $KIND in
    postgres)
      as_pg_owner "${SERVER[CLIENT]}" -X -q -v ON_ERROR_STOP=1 -h "${SERVER[SOCKET_DIR]}" \
        -p "${SERVER[PORT]}" -U postgres -d postgres -c "CREATE DATABASE \"${name//\"/\"\"}\"" </dev/null ;;
    mariadb)
      mariadb --defaults-file="${SERVER[DEFAULTS_FILE]}" -e "CREATE DATABASE \`${name//\`/\`\`}\`" </dev/null ;;
  esac
}

create_missing_databases() {
  local existing name created=()
  existing=$(list_databases) || fr_die "cannot list the server's databases"
  for name in "${SAMPLE_DATABASES[@]}"; do
    if ! grep -Fxq -- "$name" <<<"$existing"; then
      create_database "$name" || fr_die "cannot create the database \"$name\""
      created+=("\"$name\"")
    fi
  done
  if (( ${#created[@]} > 0 )); then
    fr_say "created the sample databases ${created[*]}"
  fi
}

write_dsn() {
  local title tmp
  case $KIND in
    postgres) title="PostgreSQL 15" ;;
    mariadb) title="MariaDB" ;;
  esac
  mkdir -p -- "$(dirname -- "$DSN")"
  tmp=$DSN.tmp.$$
  (
    umask 077
    {
      printf '%s (%s on 127.0.0.1:%s), data in %s\n' "$SAMPLE_DSN_MARK" "$title" "${SERVER[PORT]}" "$DIR"
      printf '; "scripts/run.sh --stop-sample" stops the server and removes this file.\n'
      printf '[ODBC]\n'
      case $KIND in
        postgres)
          printf 'DRIVER=PostgreSQL Unicode\n'
          printf 'SERVER=%s\nPORT=%s\nDATABASE=postgres\n' "${SERVER[HOST]}" "${SERVER[PORT]}" ;;
        mariadb)
          printf 'DRIVER=MariaDB Unicode\n'
          printf 'SERVER=%s\nPORT=%s\n' "${SERVER[HOST]}" "${SERVER[PORT]}" ;;
      esac
      printf 'UID=%s\nPWD=%s\n' "${SERVER[USER]}" "${SERVER[PASSWORD]}"
    } > "$tmp"
  )
  mv -f -- "$tmp" "$DSN"
}

cmd_start() {
  local want_kind=$1 want_dsn=$2
  case $want_kind in
    postgres|mariadb) ;;
    *) fr_die "unknown server \"$want_kind\" (postgres or mariadb)" ;;
  esac
  if [[ -e $want_dsn ]] && ! is_sample_dsn "$want_dsn"; then
    fr_die "$want_dsn exists and was not written by this script; it is left alone"
  fi

  if server_running; then
    if [[ $KIND != "$want_kind" ]]; then
      fr_say "a $KIND sample server runs in $DIR already; keeping it"
    fi
    if [[ -n $DSN && $DSN != "$want_dsn" ]] && is_sample_dsn "$DSN"; then
      rm -f -- "$DSN"
    fi
    DSN=$want_dsn
  else
    # Whatever an earlier start left (a server gone after a reboot, half-written files) is replaced.
    if load_sample && [[ -n $DSN && $DSN != "$want_dsn" ]] && is_sample_dsn "$DSN"; then
      rm -f -- "$DSN"
    fi
    KIND=$want_kind
    DSN=$want_dsn
    mkdir -p -- "$DIR/server"
    "$REPO_ROOT/scripts/test-servers/$KIND.sh" start "$DIR/server" >/dev/null ||
      fr_die "the $KIND server did not start (see $DIR/server)"
    load_server || fr_die "the $KIND server wrote no server.env"
  fi
  write_env_file_simple "$DIR/sample.env" "KIND=$KIND" "DSN=$DSN"
  create_missing_databases
  write_dsn
}

# KEY=VALUE lines, written atomically.
write_env_file_simple() {
  local file=$1 tmp=$1.tmp.$$; shift
  printf '%s\n' "$@" > "$tmp"
  mv -f -- "$tmp" "$file"
}

cmd_stop() {
  if ! load_sample; then
    fr_say "no sample server in $DIR"
    return 0
  fi
  if [[ -d $DIR/server ]]; then
    "$REPO_ROOT/scripts/test-servers/$KIND.sh" stop "$DIR/server" >/dev/null ||
      fr_die "the $KIND server in $DIR/server did not stop"
  fi
  if [[ -n $DSN ]] && is_sample_dsn "$DSN"; then
    rm -f -- "$DSN"
  fi
  rm -rf -- "$DIR"
}

cmd_status() {
  server_running || return 1
  printf '%s %s %s\n' "$KIND" "${SERVER[PORT]}" "$DSN"
}

(( $# >= 2 )) || usage
command=$1
DIR=$2
[[ $DIR == /* ]] || DIR=$PWD/$DIR
declare -A SERVER=()
check_dir
case $command in
  start)
    (( $# == 3 || $# == 4 )) || usage
    dsn=$3
    [[ $dsn == /* ]] || dsn=$PWD/$dsn
    mkdir -p -- "$DIR"
    cmd_start "${4:-postgres}" "$dsn" ;;
  stop)
    (( $# == 2 )) || usage
    cmd_stop ;;
  status)
    (( $# == 2 )) || usage
    cmd_status ;;
  *) usage ;;
esac
