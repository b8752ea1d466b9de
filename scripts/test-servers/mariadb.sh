#!/usr/bin/env bash
# A throw-away MariaDB server for the tests, in a folder of its own, on 127.0.0.1 only.
#
#   mariadb.sh start DIR     new data folder in DIR on a free port, login 'dbdrop'@'127.0.0.1' (and
#                            @'localhost') with a new password, then DIR/server.env and DIR/client.cnf;
#                            a server that an earlier start left in DIR is stopped and its data removed
#   mariadb.sh stop DIR      stops the server and waits until it is gone
#   mariadb.sh restart DIR   stops and starts it again on the same port, with the same data and login
#
# DBDROP_SERVER_TLS_DIR=FOLDER at start: the server takes TCP connections with TLS only, with
# FOLDER/server.pem and FOLDER/server-key.pem (dbdrop-testcerts makes them); FOLDER/ca.pem is the CA that
# clients trust. Its own socket stays open to root without TLS.
set -euo pipefail

SERVER_NAME=mariadb
# shellcheck source=scripts/test-servers/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

MARIADBD=${DBDROP_MARIADBD:-/usr/sbin/mariadbd}
LOGIN=dbdrop
# The server's OS user: root when root starts it, else the user who does.
OS_USER=$(id -un)

# Options for both mariadb-install-db and the server: the InnoDB file sizes must agree between them.
server_options() {
  SERVER_OPTS=(
    --no-defaults
    --datadir="$WORK_DIR/data"
    --tmpdir="$WORK_DIR/tmp"
    --innodb-data-file-path=ibdata1:10M:autoextend
    --innodb-log-file-size=8M
    --innodb-buffer-pool-size=32M
  )
}

run_options() {
  server_options
  SERVER_OPTS+=(
    --user="$OS_USER"
    --port="$PORT"
    --bind-address=127.0.0.1
    --socket="$SOCKET"
    --pid-file="$WORK_DIR/run/mariadbd.pid"
    --log-error="$LOG"
    --skip-name-resolve
    --skip-log-bin
    --innodb-flush-log-at-trx-commit=0
    --innodb-doublewrite=0
    --sync-frm=0
    --character-set-server=utf8mb4
    --collation-server=utf8mb4_general_ci
    --max-connections=200
  )
  if [[ -n ${TLS_CA:-} ]]; then
    SERVER_OPTS+=(
      --ssl-ca="$TLS_CA"
      --ssl-cert="${TLS_CA%/ca.pem}/server.pem"
      --ssl-key="${TLS_CA%/ca.pem}/server-key.pem"
      --require-secure-transport=ON
    )
  fi
}

load_state() {
  [[ -f $DIR/state ]] || return 1
  # shellcheck disable=SC1091
  . "$DIR/state"
}

save_state() {
  write_state "$DIR/state" WORK_DIR="$WORK_DIR" SOCKET="$SOCKET" PORT="$PORT" PASSWORD="$PASSWORD" \
    LOG="$LOG" PID="${PID:-}" TLS_CA="${TLS_CA:-}"
}

# The server's pid when it is running, from the state or its pid file.
server_pid() {
  local pid=${PID:-}
  if [[ -z $pid && -f $WORK_DIR/run/mariadbd.pid ]]; then
    pid=$(head -n 1 "$WORK_DIR/run/mariadbd.pid" 2>/dev/null || true)
  fi
  if is_alive "$pid" && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == mariadbd ]]; then
    echo "$pid"
  fi
}

root_sql() {
  mariadb --no-defaults --protocol=socket --socket="$SOCKET" -uroot --default-character-set=utf8mb4 \
    -N -B -e "$1" </dev/null
}

# Starts the server in the background, detached from this script's terminal and output, and waits
# until it answers on its socket. 0 ready, 1 failed, 2 failed to bind the port.
launch() {
  run_options
  setsid "$MARIADBD" "${SERVER_OPTS[@]}" </dev/null >>"$LOG" 2>&1 &
  PID=$!
  save_state
  local i
  for (( i = 0; i < READY_TIMEOUT * 10; i++ )); do
    if ! is_alive "$PID"; then
      wait "$PID" 2>/dev/null || true
      PID=
      save_state
      if grep -q -E 'Address already in use|Bind on TCP/IP port' "$LOG"; then
        return 2
      fi
      return 1
    fi
    if mariadb-admin --no-defaults --protocol=socket --socket="$SOCKET" -uroot --connect-timeout=2 \
        ping >/dev/null 2>&1 </dev/null; then
      return 0
    fi
    sleep 0.1
  done
  kill_process "$PID" || true
  PID=
  save_state
  return 1
}

write_files() {
  # With TLS, the clients check the server's certificate against the test CA.
  local tls=() odbc_tls=
  if [[ -n ${TLS_CA:-} ]]; then
    tls=(ssl ssl-ca="$TLS_CA" ssl-verify-server-cert)
    odbc_tls="SSLVERIFY=1;SSLCA=$TLS_CA;"
  fi
  write_env_file "$DIR/client.cnf" \
    '[client]' \
    host=127.0.0.1 \
    port="$PORT" \
    user="$LOGIN" \
    password="$PASSWORD" \
    protocol=TCP \
    default-character-set=utf8mb4 \
    "${tls[@]}"
  write_env_file "$DIR/server.env" \
    NAME=mariadb \
    HOST=127.0.0.1 \
    PORT="$PORT" \
    USER="$LOGIN" \
    PASSWORD="$PASSWORD" \
    SOCKET_DIR="$WORK_DIR/run" \
    SOCKET="$SOCKET" \
    ODBC="Driver={MariaDB Unicode};Server=127.0.0.1;Port=$PORT;Uid=$LOGIN;Pwd=$PASSWORD;$odbc_tls" \
    TLS_CA="${TLS_CA:-}" \
    CLIENT="$(command -v mariadb)" \
    DEFAULTS_FILE="$DIR/client.cnf" \
    DATA_DIR="$WORK_DIR/data" \
    LOG="$LOG" \
    PID="$PID"
}

# Proves that the login works the way tests use it: TCP with the password.
check_login() {
  local out
  if ! out=$(mariadb --defaults-file="$DIR/client.cnf" --connect-timeout=10 -N -B -e 'SELECT 1' 2>&1 </dev/null) ||
      [[ $out != 1 ]]; then
    printf '%s\n' "$out" >&2
    return 1
  fi
}

stop_server() {
  load_state || return 0
  local pid
  pid=$(server_pid)
  if [[ -n $pid ]]; then
    resume_process_group "$pid"
    kill_process "$pid" || die "the server (pid $pid) did not stop"
  fi
  PID=
  save_state
}

cmd_start() {
  stop_server
  clean_dir "$DIR"

  WORK_DIR=$(choose_work_dir "$DIR" "$OS_USER" 12)   # mariadbd.sock
  SOCKET=$WORK_DIR/run/mariadbd.sock
  LOG=$WORK_DIR/mariadb.log
  PASSWORD=$(new_password)
  PORT=$(pick_port)
  PID=
  TLS_CA=
  mkdir -p "$WORK_DIR/run" "$WORK_DIR/tmp"
  chmod 700 "$WORK_DIR/run"
  if [[ -n ${DBDROP_SERVER_TLS_DIR:-} ]]; then
    TLS_CA=$(absolute_dir "$DBDROP_SERVER_TLS_DIR")/ca.pem
    [[ -f $TLS_CA ]] || die "no ca.pem in $DBDROP_SERVER_TLS_DIR"
  fi
  save_state

  server_options
  if ! mariadb-install-db "${SERVER_OPTS[@]}" --user="$OS_USER" --auth-root-authentication-method=normal \
      --skip-test-db --skip-name-resolve >"$DIR/install.log" 2>&1 </dev/null; then
    show_log_tail "$DIR/install.log"
    die "mariadb-install-db failed"
  fi

  local attempt rc
  for (( attempt = 1; ; attempt++ )); do
    rc=0
    : > "$LOG"
    launch || rc=$?
    (( rc == 0 )) && break
    if (( rc == 2 && attempt < PORT_ATTEMPTS )); then
      PORT=$(pick_port)
      continue
    fi
    show_log_tail "$LOG"
    die "the server did not start within ${READY_TIMEOUT}s"
  done

  # Only root on the socket stays without a password; the test login is the one for TCP.
  local sql="DELETE FROM mysql.global_priv WHERE NOT (User = 'root' AND Host = 'localhost') AND User <> 'mariadb.sys';
DELETE FROM mysql.proxies_priv WHERE Host <> 'localhost';
FLUSH PRIVILEGES;
CREATE USER '$LOGIN'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$LOGIN'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER '$LOGIN'@'localhost' IDENTIFIED BY '$PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$LOGIN'@'localhost' WITH GRANT OPTION;"
  write_files
  if ! root_sql "$sql" >/dev/null || ! check_login; then
    show_log_tail "$LOG"
    stop_server || true
    die "cannot set up the login $LOGIN"
  fi
  say "ready on 127.0.0.1:$PORT (folder $DIR)"
}

cmd_restart() {
  load_state || die "no server was started in $DIR"
  [[ -d $WORK_DIR/data ]] || die "no data in $WORK_DIR"
  stop_server
  local rc=0
  launch || rc=$?
  if (( rc != 0 )); then
    show_log_tail "$LOG"
    die "the server did not start again on port $PORT within ${READY_TIMEOUT}s"
  fi
  write_files
  if ! check_login; then
    show_log_tail "$LOG"
    die "cannot log in as $LOGIN over TCP after the restart"
  fi
  say "restarted on 127.0.0.1:$PORT"
}

[[ $# -eq 2 ]] || usage
[[ -x $MARIADBD ]] || die "MariaDB is not installed ($MARIADBD is missing)"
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
