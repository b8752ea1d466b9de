#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests, in a folder of its own, on 127.0.0.1 only.
#
#   postgres.sh start DIR     new cluster in DIR on a free port, login "dbdrop" with a new password,
#                             then DIR/server.env; a server that an earlier start left in DIR is
#                             stopped and its data removed first
#   postgres.sh stop DIR      stops the server and waits until it is gone
#   postgres.sh restart DIR   stops and starts it again on the same port, with the same data and login
#
# DBDROP_SERVER_TLS_DIR=FOLDER at start: the server takes TLS connections only, with FOLDER/server.pem
# and FOLDER/server-key.pem (dbdrop-testcerts makes them); FOLDER/ca.pem is the CA that clients trust.
#
# PostgreSQL refuses to run as root, so when started by root the cluster belongs to the OS user
# "postgres"; a user who is not root runs it as themselves.
set -euo pipefail

SERVER_NAME=postgres
# shellcheck source=scripts/test-servers/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

PG_BIN=${DBDROP_PG_BIN:-/usr/lib/postgresql/15/bin}
if [[ $(id -u) -eq 0 ]]; then
  PG_USER=postgres PG_OWNER=postgres:postgres
else
  PG_USER=$(id -un) PG_OWNER=$(id -un):$(id -gn)
fi
LOGIN=dbdrop

as_pg() { as_os_user "$PG_USER" "$@"; }

# Settings kept in the cluster itself, so that a restart brings them back.
write_settings() {
  local conf=$WORK_DIR/data/dbdrop.conf
  cat > "$conf" <<EOF
listen_addresses = '127.0.0.1'
port = $PORT
unix_socket_directories = '$SOCKET_DIR'
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
max_connections = 200
shared_buffers = 32MB
logging_collector = off
log_line_prefix = '%m [%p] %q%u@%d '
EOF
  if [[ -n ${TLS_CA:-} ]]; then
    printf "ssl = on\nssl_cert_file = 'server.pem'\nssl_key_file = 'server-key.pem'\n" >> "$conf"
  fi
  chown "$PG_OWNER" "$conf"
}

# Starts the cluster and waits until it accepts connections; false when it did not come up.
launch() {
  as_pg "$PG_BIN/pg_ctl" start -D "$WORK_DIR/data" -l "$LOG" -w -t "$READY_TIMEOUT" -s >/dev/null 2>&1
}

bind_failed() {
  grep -q -E 'could not bind|Address already in use|could not create any TCP/IP sockets' "$LOG" 2>/dev/null
}

# Runs SQL as the bootstrap superuser over the socket.
admin_sql() {
  as_pg "$PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$SOCKET_DIR" -p "$PORT" -U postgres -d postgres -c "$1"
}

load_state() {
  [[ -f $DIR/state ]] || return 1
  # shellcheck disable=SC1091
  . "$DIR/state"
}

save_state() {
  write_state "$DIR/state" WORK_DIR="$WORK_DIR" SOCKET_DIR="$SOCKET_DIR" PORT="$PORT" \
    PASSWORD="$PASSWORD" LOG="$LOG" TLS_CA="${TLS_CA:-}"
}

write_server_env() {
  # The driver checks the server's certificate against the test CA, and its name.
  local tls=
  [[ -z ${TLS_CA:-} ]] || tls="SSLmode=verify-full;pqopt={sslrootcert=$TLS_CA};"
  write_env_file "$DIR/server.env" \
    NAME=postgres \
    HOST=127.0.0.1 \
    PORT="$PORT" \
    USER="$LOGIN" \
    PASSWORD="$PASSWORD" \
    DATABASE=postgres \
    SOCKET_DIR="$SOCKET_DIR" \
    ODBC="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PORT;Database=postgres;Uid=$LOGIN;Pwd=$PASSWORD;$tls" \
    TLS_CA="${TLS_CA:-}" \
    CLIENT="$PG_BIN/psql" \
    DATA_DIR="$WORK_DIR/data" \
    LOG="$LOG" \
    PID="$(head -n 1 "$WORK_DIR/data/postmaster.pid" 2>/dev/null || true)"
}

# Proves that the login works the way tests use it: TCP with the password.
check_login() {
  local out
  local -x PGSSLMODE=prefer PGSSLROOTCERT=
  if [[ -n ${TLS_CA:-} ]]; then
    PGSSLMODE=verify-full PGSSLROOTCERT=$TLS_CA
  fi
  if ! out=$(PGPASSWORD=$PASSWORD PGCONNECT_TIMEOUT=10 "$PG_BIN/psql" -X -A -t -h 127.0.0.1 -p "$PORT" \
      -U "$LOGIN" -d postgres -c 'SELECT 1' 2>&1 </dev/null) || [[ $out != 1 ]]; then
    printf '%s\n' "$out" >&2
    return 1
  fi
}

stop_server() {
  load_state || return 0
  local data=$WORK_DIR/data
  [[ -f $data/postmaster.pid ]] || return 0
  local pid
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
  if is_alive "$pid" && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == postgres ]]; then
    resume_process_group "$pid"
    as_pg "$PG_BIN/pg_ctl" stop -D "$data" -m fast -w -t "$STOP_TIMEOUT" -s >/dev/null 2>&1 ||
      as_pg "$PG_BIN/pg_ctl" stop -D "$data" -m immediate -w -t 20 -s >/dev/null 2>&1 ||
      kill_process "$pid" || true
    if is_alive "$pid"; then
      die "the server (pid $pid) did not stop"
    fi
  fi
  rm -f -- "$data/postmaster.pid"
}

cmd_start() {
  stop_server
  clean_dir "$DIR"

  chown "$PG_OWNER" "$DIR"
  chmod 700 "$DIR"
  WORK_DIR=$(choose_work_dir "$DIR" "$PG_USER" 17)   # .s.PGSQL.NNNNN.lock
  chown "$PG_OWNER" "$WORK_DIR"
  chmod 700 "$WORK_DIR"
  SOCKET_DIR=$WORK_DIR/run
  LOG=$WORK_DIR/postgres.log
  PASSWORD=$(new_password)
  PORT=$(pick_port)
  TLS_CA=
  if [[ -n ${DBDROP_SERVER_TLS_DIR:-} ]]; then
    TLS_CA=$(absolute_dir "$DBDROP_SERVER_TLS_DIR")/ca.pem
    [[ -f $TLS_CA ]] || die "no ca.pem in $DBDROP_SERVER_TLS_DIR"
  fi
  as_pg mkdir -p "$SOCKET_DIR" "$WORK_DIR/data"
  save_state

  if ! as_pg "$PG_BIN/initdb" -D "$WORK_DIR/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$DIR/install.log" 2>&1; then
    show_log_tail "$DIR/install.log"
    die "initdb failed"
  fi
  printf "include = 'dbdrop.conf'\n" >> "$WORK_DIR/data/postgresql.conf"
  # With TLS, a TCP connection without it finds no entry and is refused.
  local tcp=host
  if [[ -n ${TLS_CA:-} ]]; then
    tcp=hostssl
    install -m 644 "${TLS_CA%/ca.pem}/server.pem" "$WORK_DIR/data/server.pem"
    install -m 600 "${TLS_CA%/ca.pem}/server-key.pem" "$WORK_DIR/data/server-key.pem"
    chown "$PG_OWNER" "$WORK_DIR/data/server.pem" "$WORK_DIR/data/server-key.pem"
  fi
  cat > "$WORK_DIR/data/pg_hba.conf" <<EOF
local all all trust
$tcp all all 127.0.0.1/32 scram-sha-256
EOF
  chown "$PG_OWNER" "$WORK_DIR/data/pg_hba.conf"

  local attempt
  for (( attempt = 1; ; attempt++ )); do
    write_settings
    save_state
    : > "$LOG"; chown "$PG_OWNER" "$LOG"
    if launch; then
      break
    fi
    if bind_failed && (( attempt < PORT_ATTEMPTS )); then
      PORT=$(pick_port)
      continue
    fi
    show_log_tail "$LOG"
    stop_server || true
    die "the server did not start within ${READY_TIMEOUT}s"
  done

  if ! admin_sql "CREATE ROLE $LOGIN LOGIN SUPERUSER PASSWORD '$PASSWORD'" >/dev/null || ! check_login; then
    show_log_tail "$LOG"
    stop_server || true
    die "cannot log in as $LOGIN over TCP"
  fi
  write_server_env
  say "ready on 127.0.0.1:$PORT (folder $DIR)"
}

cmd_restart() {
  load_state || die "no server was started in $DIR"
  [[ -d $WORK_DIR/data ]] || die "no data in $WORK_DIR"
  stop_server
  if ! launch; then
    show_log_tail "$LOG"
    die "the server did not start again on port $PORT within ${READY_TIMEOUT}s"
  fi
  if ! check_login; then
    show_log_tail "$LOG"
    die "cannot log in as $LOGIN over TCP after the restart"
  fi
  write_server_env
  say "restarted on 127.0.0.1:$PORT"
}

[[ $# -eq 2 ]] || usage
[[ -x $PG_BIN/initdb ]] || die "PostgreSQL 15 is not installed ($PG_BIN/initdb is missing)"
if [[ $1 != start && ! -d $2 ]]; then
  [[ $1 == stop ]] && { say "nothing to stop in $2"; exit 0; }
  die "no server was started in $2"
fi
DIR=$(absolute_dir "$2")
case $1 in
  start) cmd_start ;;
  stop) cmd_stop ;;
  restart) cmd_restart ;;
  *) usage ;;
esac
