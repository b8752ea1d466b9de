#!/usr/bin/env bash
# A throw-away MIT Kerberos KDC for the tests, in a folder of its own, on 127.0.0.1 only (UDP and TCP).
#
#   kdc.sh start DIR     new realm in DIR on a free port, its principals and keytabs, then DIR/server.env;
#                        a KDC that an earlier start left in DIR is stopped and its files removed first
#   kdc.sh stop DIR      stops the KDC and waits until it is gone
#   kdc.sh restart DIR   stops and starts it again on the same port, with the same database
#
# Everything lives in DIR: the database and its stash, kdc.conf (for the KDC and kadmin.local), krb5.conf
# (for clients and services: the realm, its KDC, no DNS), the log and the keytabs. It runs as the user who
# starts the script. Nothing reads or writes /etc/krb5.conf: every program is given KRB5_CONFIG and
# KRB5_KDC_PROFILE, and the scripts' own kinit a credentials cache in DIR.
#
# Principals made at start, with new passwords:
#   USER (jana)         a user who has a login on the tests' TDS server, as DOMAIN\jana
#   OTHER_USER (petr)   a user who has none
# Service principals (MSSQLSvc/127.0.0.1:<port>, MSSQLSvc/localhost:<port>) are added by the tests for the
# ports their servers listen on, with kadmin.local: tests/support/Kerberos.h does that.
#
# DBDROP_KDC_REALM=NAME at start: a realm of another name (default DBDROP.TEST).
set -euo pipefail

SERVER_NAME=kdc
# shellcheck source=scripts/test-servers/common.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"

KRB5KDC=${DBDROP_KRB5KDC:-/usr/sbin/krb5kdc}
KDB5_UTIL=${DBDROP_KDB5_UTIL:-/usr/sbin/kdb5_util}
KADMIN_LOCAL=${DBDROP_KADMIN_LOCAL:-/usr/sbin/kadmin.local}
KINIT=$(command -v kinit || echo /usr/bin/kinit)
KLIST=$(command -v klist || echo /usr/bin/klist)
KDESTROY=$(command -v kdestroy || echo /usr/bin/kdestroy)
KVNO=$(command -v kvno || echo /usr/bin/kvno)
USER_NAME=jana
OTHER_NAME=petr

load_state() {
  [[ -f $DIR/state ]] || return 1
  # shellcheck disable=SC1091
  . "$DIR/state"
}

save_state() {
  write_state "$DIR/state" WORK_DIR="$WORK_DIR" PORT="$PORT" REALM="$REALM" LOG="$LOG" PID="${PID:-}" \
    USER_PASSWORD="$USER_PASSWORD" OTHER_PASSWORD="$OTHER_PASSWORD"
}

# The environment of every Kerberos program the script runs: the folder's files only.
krb_env() {
  env KRB5_CONFIG="$WORK_DIR/krb5.conf" KRB5_KDC_PROFILE="$WORK_DIR/kdc.conf" \
    KRB5CCNAME="FILE:$WORK_DIR/check.ccache" KRB5RCACHEDIR="$WORK_DIR" "$@"
}

# A port free for both TCP and UDP.
pick_kdc_port() {
  local i port
  for (( i = 0; i < 50; i++ )); do
    port=$(pick_port)
    if ! port_in_use "$port" udp; then
      echo "$port"
      return 0
    fi
  done
  die "found no port free for both TCP and UDP"
}

write_configs() {
  # The KDC's own settings; kadmin.local and kdb5_util read them too.
  cat > "$WORK_DIR/kdc.conf" <<EOF
[kdcdefaults]
 kdc_listen = 127.0.0.1:$PORT
 kdc_tcp_listen = 127.0.0.1:$PORT

[realms]
 $REALM = {
  database_name = $WORK_DIR/principal
  key_stash_file = $WORK_DIR/stash
  acl_file = $WORK_DIR/kadm5.acl
  max_life = 10h 0m 0s
  max_renewable_life = 7d 0h 0m 0s
 }

[logging]
 kdc = FILE:$LOG
 admin_server = FILE:$WORK_DIR/kadmin.log
 default = FILE:$WORK_DIR/krb5lib.log
EOF
  # What clients and services read: this realm and its KDC, nothing from DNS, no host name rewriting, and
  # default keytabs inside the folder so that nothing falls back to /etc/krb5.keytab.
  cat > "$WORK_DIR/krb5.conf" <<EOF
[libdefaults]
 default_realm = $REALM
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
 forwardable = true
 default_keytab_name = FILE:$WORK_DIR/default.keytab
 default_client_keytab_name = FILE:$WORK_DIR/default-client.keytab

[realms]
 $REALM = {
  kdc = 127.0.0.1:$PORT
 }

[domain_realm]
 localhost = $REALM
 127.0.0.1 = $REALM
EOF
  : > "$WORK_DIR/kadm5.acl"
  chmod 600 "$WORK_DIR/kdc.conf" "$WORK_DIR/kadm5.acl"
  chmod 644 "$WORK_DIR/krb5.conf"
}

# One kadmin.local query; a password it asks for comes on stdin (never on a command line).
kadmin() {
  krb_env "$KADMIN_LOCAL" -r "$REALM" -q "$1"
}

# Starts the KDC in the background, detached from this script's terminal and output, and waits until it
# listens on both sockets. 0 ready, 1 failed, 2 failed to bind the port.
launch() {
  : >> "$LOG"
  local lines_before
  lines_before=$(wc -l < "$LOG")
  rm -f -- "$WORK_DIR/krb5kdc.pid"
  : > "$WORK_DIR/krb5kdc.out"
  # setsid may run the KDC in a child of its own; with -w it waits for it, so that the starter lives as long
  # as the KDC. The pid to signal is the KDC's own, from its pid file.
  krb_env setsid -w "$KRB5KDC" -n -r "$REALM" -P "$WORK_DIR/krb5kdc.pid" </dev/null >>"$WORK_DIR/krb5kdc.out" 2>&1 &
  local starter=$! i
  PID=
  for (( i = 0; i < READY_TIMEOUT * 20; i++ )); do
    if ! is_alive "$starter"; then
      wait "$starter" 2>/dev/null || true
      PID=
      save_state
      if { tail -n +"$((lines_before + 1))" "$LOG"; cat "$WORK_DIR/krb5kdc.out"; } 2>/dev/null |
          grep -q 'Address already in use'; then
        return 2
      fi
      return 1
    fi
    if [[ -z $PID && -s $WORK_DIR/krb5kdc.pid ]]; then
      PID=$(head -n 1 "$WORK_DIR/krb5kdc.pid")
      save_state
    fi
    if [[ -n $PID ]] && tail -n +"$((lines_before + 1))" "$LOG" 2>/dev/null | grep -q 'commencing operation'; then
      # A KDC that bound only one of its sockets runs on; it is of no use here.
      if tail -n +"$((lines_before + 1))" "$LOG" | grep -q 'Address already in use'; then
        kill_process "$PID" || true
        PID=
        save_state
        return 2
      fi
      return 0
    fi
    sleep 0.05
  done
  [[ -n $PID ]] || PID=$starter
  kill_process "$PID" || true
  PID=
  save_state
  return 1
}

# Proves that the KDC issues tickets: a TGT for the user, by password over the network.
check_login() {
  local out
  if ! out=$(printf '%s\n' "$USER_PASSWORD" | krb_env "$KINIT" "$USER_NAME@$REALM" 2>&1) ||
      ! out=$(krb_env "$KLIST" 2>&1) || [[ $out != *"krbtgt/$REALM@$REALM"* ]]; then
    printf '%s\n' "$out" >&2
    krb_env "$KDESTROY" -q 2>/dev/null || true
    return 1
  fi
  krb_env "$KDESTROY" -q 2>/dev/null || true
}

write_server_env() {
  write_env_file "$DIR/server.env" \
    NAME=kdc \
    HOST=127.0.0.1 \
    PORT="$PORT" \
    REALM="$REALM" \
    DOMAIN="${REALM%%.*}" \
    KRB5_CONFIG="$WORK_DIR/krb5.conf" \
    KRB5_KDC_PROFILE="$WORK_DIR/kdc.conf" \
    USER="$USER_NAME@$REALM" \
    PASSWORD="$USER_PASSWORD" \
    USER_KEYTAB="$WORK_DIR/keytabs/$USER_NAME.keytab" \
    OTHER_USER="$OTHER_NAME@$REALM" \
    OTHER_PASSWORD="$OTHER_PASSWORD" \
    OTHER_KEYTAB="$WORK_DIR/keytabs/$OTHER_NAME.keytab" \
    KADMIN_LOCAL="$KADMIN_LOCAL" \
    KINIT="$KINIT" \
    KLIST="$KLIST" \
    KDESTROY="$KDESTROY" \
    KVNO="$KVNO" \
    DATA_DIR="$WORK_DIR" \
    LOG="$LOG" \
    PID="$PID"
}

stop_server() {
  load_state || return 0
  if is_alive "${PID:-}" && [[ $(cat "/proc/${PID}/comm" 2>/dev/null) == krb5kdc ]]; then
    resume_process_group "$PID"
    kill_process "$PID" || die "the KDC (pid $PID) did not stop"
  fi
  PID=
  save_state
}

cmd_start() {
  stop_server
  clean_dir "$DIR"
  rm -rf -- "$DIR/keytabs" "$DIR"/principal* "$DIR/stash" "$DIR/kdc.conf" "$DIR/krb5.conf" "$DIR/kadm5.acl" \
    "$DIR"/*.log "$DIR/krb5kdc.out" "$DIR"/*.ccache "$DIR"/*.keytab "$DIR"/*rcache*

  WORK_DIR=$DIR
  chmod 700 "$WORK_DIR"
  REALM=${DBDROP_KDC_REALM:-DBDROP.TEST}
  [[ $REALM =~ ^[A-Z0-9][A-Z0-9.-]*$ ]] || die "not a realm name: $REALM"
  LOG=$WORK_DIR/kdc.log
  USER_PASSWORD=$(new_password)
  OTHER_PASSWORD=$(new_password)
  PORT=$(pick_kdc_port)
  PID=
  mkdir -p "$WORK_DIR/keytabs"
  write_configs
  save_state

  local master
  master=$(new_password)
  if ! printf '%s\n%s\n' "$master" "$master" |
      krb_env "$KDB5_UTIL" -r "$REALM" create -s -W >"$DIR/install.log" 2>&1; then
    show_log_tail "$DIR/install.log"
    die "kdb5_util create failed"
  fi
  local p keytab out
  for p in "$USER_NAME:$USER_PASSWORD" "$OTHER_NAME:$OTHER_PASSWORD"; do
    keytab=$WORK_DIR/keytabs/${p%%:*}.keytab
    if ! out=$(printf '%s\n%s\n' "${p#*:}" "${p#*:}" | kadmin "addprinc ${p%%:*}" 2>&1) ||
        [[ $out != *created* ]] ||
        ! out=$(kadmin "ktadd -k $keytab -norandkey ${p%%:*}" 2>&1 </dev/null) || [[ ! -s $keytab ]]; then
      printf '%s\n' "$out" >&2
      die "cannot make the principal ${p%%:*}"
    fi
  done

  local attempt rc
  for (( attempt = 1; ; attempt++ )); do
    rc=0
    launch || rc=$?
    (( rc == 0 )) && break
    if (( rc == 2 && attempt < PORT_ATTEMPTS )); then
      PORT=$(pick_kdc_port)
      write_configs
      save_state
      continue
    fi
    show_log_tail "$LOG"
    show_log_tail "$WORK_DIR/krb5kdc.out"
    die "the KDC did not start within ${READY_TIMEOUT}s"
  done
  if ! check_login; then
    show_log_tail "$LOG"
    stop_server || true
    die "the KDC issues no ticket for $USER_NAME@$REALM"
  fi
  write_server_env
  say "realm $REALM ready on 127.0.0.1:$PORT (UDP and TCP, folder $DIR)"
}

cmd_restart() {
  load_state || die "no KDC was started in $DIR"
  [[ -f $WORK_DIR/principal ]] || die "no database in $WORK_DIR"
  stop_server
  local rc=0
  launch || rc=$?
  if (( rc != 0 )); then
    show_log_tail "$LOG"
    die "the KDC did not start again on port $PORT within ${READY_TIMEOUT}s"
  fi
  if ! check_login; then
    show_log_tail "$LOG"
    die "the KDC issues no ticket for $USER_NAME@$REALM after the restart"
  fi
  write_server_env
  say "restarted on 127.0.0.1:$PORT"
}

# The KDC's folder stays; stop removes only server.env and ends the process.
cmd_stop_kdc() {
  if ! load_state; then
    say "nothing to stop in $DIR"
    return 0
  fi
  stop_server
  rm -f -- "$DIR/server.env"
  say "stopped"
}

[[ $# -eq 2 ]] || usage
for program in "$KRB5KDC" "$KDB5_UTIL" "$KADMIN_LOCAL"; do
  [[ -x $program ]] || die "MIT Kerberos is not installed ($program is missing: krb5-kdc, krb5-admin-server)"
done
[[ -x $KINIT ]] || die "kinit is missing (krb5-user)"
if [[ $1 != start && ! -d $2 ]]; then
  [[ $1 == stop ]] && { say "nothing to stop in $2"; exit 0; }
  die "no KDC was started in $2"
fi
DIR=$(absolute_dir "$2")
case $1 in
  start) cmd_start ;;
  stop) cmd_stop_kdc ;;
  restart) cmd_restart ;;
  *) usage ;;
esac
