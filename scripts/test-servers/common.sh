# shellcheck shell=bash disable=SC2034
# Helpers shared by postgres.sh and mariadb.sh; sourced, not run.
#
# Layout of a server folder DIR:
#   DIR/server.env   what tests read: KEY=VALUE lines, written last, only once the server accepts logins
#   DIR/state        what the scripts themselves need to stop or restart the server (bash, %q-quoted)
#   WORK             data, socket, temporary files and log; WORK is DIR itself, or a folder under /tmp
#                    when DIR is too long for a unix socket path or not reachable by the server's user

READY_TIMEOUT=${DBDROP_SERVER_READY_TIMEOUT:-60}
STOP_TIMEOUT=${DBDROP_SERVER_STOP_TIMEOUT:-60}
PORT_ATTEMPTS=5

say() { printf '%s: %s\n' "$SERVER_NAME" "$*"; }
die() { printf '%s: error: %s\n' "$SERVER_NAME" "$*" >&2; exit 1; }

# Prints the last lines of a log to stderr, to explain a failure.
show_log_tail() {
  local log=$1
  if [[ -s $log ]]; then
    printf '%s: last lines of %s:\n' "$SERVER_NAME" "$log" >&2
    tail -n 25 "$log" | sed 's/^/    /' >&2
  fi
}

usage() {
  printf 'usage: %s start|stop|restart DIR\n' "$(basename "$0")" >&2
  exit 2
}

# A password of letters and digits, new for every start.
new_password() {
  local hex
  hex=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf 'Pw%s' "$hex"
}

# True when something on this machine uses the port (any address, any state): port_in_use PORT [tcp|udp].
port_in_use() {
  local hex proto=${2:-tcp}
  hex=$(printf '%04X' "$1")
  cat "/proc/net/$proto" "/proc/net/${proto}6" 2>/dev/null |
    awk -v p="$hex" 'NR > 1 { n = split($2, a, ":"); if (a[n] == p) found = 1 } END { exit !found }'
}

# A free port below the kernel's range for outgoing connections, so a client socket cannot take it
# between the check and the server's bind.
pick_port() {
  local low=20000 high port i
  high=$(awk '{ print $1 - 1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32767)
  (( high > low + 1000 )) || high=32767
  for (( i = 0; i < 200; i++ )); do
    port=$(( low + ( (RANDOM << 15) | RANDOM ) % (high - low) ))
    if ! port_in_use "$port"; then
      echo "$port"
      return 0
    fi
  done
  die "found no free TCP port between $low and $high"
}

# True when the process is running (a zombie does not count).
is_alive() {
  local pid=$1
  [[ -n $pid && -e /proc/$pid ]] || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# Waits until the process is gone; false when it is still there after the time-out (seconds).
wait_gone() {
  local pid=$1 timeout=$2 i
  for (( i = 0; i < timeout * 10; i++ )); do
    is_alive "$pid" || return 0
    sleep 0.1
  done
  ! is_alive "$pid"
}

# Makes DIR absolute and creates it.
absolute_dir() {
  mkdir -p -- "$1"
  (cd -- "$1" && pwd -P)
}

# Runs a command as the OS user $1: directly when that is who runs the script (a user who is not root
# runs the servers as themselves), otherwise through runuser.
as_os_user() {
  local user=$1; shift
  if [[ $user == "$(id -un)" ]]; then
    "$@"
  else
    runuser -u "$user" -- "$@"
  fi
}

# Chooses WORK for a server folder: DIR when the socket path fits and the server's OS user can write
# there, otherwise a fresh folder under /tmp. $1 DIR, $2 OS user, $3 length of the socket's file name.
choose_work_dir() {
  local dir=$1 user=$2 socket_name_len=$3
  local longest=$(( ${#dir} + 5 + socket_name_len ))   # DIR/run/<socket>
  if (( longest <= 100 )) && as_os_user "$user" test -w "$dir" -a -x "$dir" 2>/dev/null; then
    echo "$dir"
  else
    mktemp -d /tmp/dbdrop-"$SERVER_NAME".XXXXXX
  fi
}

# Removes what an earlier start left in DIR (only the entries the scripts create) and its /tmp WORK.
clean_dir() {
  local dir=$1
  if [[ -f $dir/state ]]; then
    local WORK_DIR=
    # shellcheck disable=SC1091
    WORK_DIR=$( . "$dir/state" && printf '%s' "${WORK_DIR:-}" )
    if [[ $WORK_DIR == /tmp/dbdrop-"$SERVER_NAME".* && -d $WORK_DIR ]]; then
      rm -rf -- "$WORK_DIR"
    fi
  fi
  rm -rf -- "$dir/data" "$dir/run" "$dir/tmp" "$dir/server.env" "$dir/state" "$dir/client.cnf" \
    "$dir/$SERVER_NAME.log" "$dir/install.log" "$dir/pwfile"
}

# Writes KEY=VALUE pairs (given as arguments "KEY=VALUE") to a file atomically.
write_env_file() {
  local file=$1; shift
  local tmp="$file.tmp.$$"
  : > "$tmp"
  chmod 600 "$tmp"
  local kv
  for kv in "$@"; do
    printf '%s\n' "$kv" >> "$tmp"
  done
  mv -f -- "$tmp" "$file"
}

# Writes the scripts' own state: bash assignments with quoted values.
write_state() {
  local file=$1; shift
  local tmp="$file.tmp.$$" kv
  : > "$tmp"
  chmod 600 "$tmp"
  for kv in "$@"; do
    printf '%s=%q\n' "${kv%%=*}" "${kv#*=}" >> "$tmp"
  done
  mv -f -- "$tmp" "$file"
}

# Starts Xvfb in DIR, in a session of its own with no descriptor of the caller's (so that CTest does
# not wait for it), and exports DISPLAY. Sets XVFB_PID and WM_PID= and writes both to DIR/state.
# Further arguments go to Xvfb.
start_xvfb() {
  local dir=$1; shift
  # Xvfb picks a free display number itself and writes it to the descriptor that -displayfd names.
  : > "$dir/display"
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 "$@" -nolisten tcp -noreset \
    3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  WM_PID=
  write_state "$dir/state" XVFB_PID="$XVFB_PID" WM_PID=
  local i
  for (( i = 0; i < READY_TIMEOUT * 10; i++ )); do
    [[ -s $dir/display ]] && break
    is_alive "$XVFB_PID" || { show_log_tail "$dir/xvfb.log"; die "Xvfb did not start"; }
    sleep 0.1
  done
  local display
  display=:$(tr -dc '0-9' < "$dir/display")
  [[ $display != : ]] || die "Xvfb reported no display number"
  export DISPLAY=$display
}

# Starts openbox on the DISPLAY that start_xvfb made and waits until it has taken the display. Sets
# WM_PID and writes it to DIR/state.
start_openbox() {
  local dir=$1
  command -v openbox >/dev/null 2>&1 || die "openbox is missing (scripts/install-deps.sh installs it)"
  setsid openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &
  WM_PID=$!
  write_state "$dir/state" XVFB_PID="$XVFB_PID" WM_PID="$WM_PID"
  local i
  for (( i = 0; i < READY_TIMEOUT * 10; i++ )); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    is_alive "$WM_PID" || { show_log_tail "$dir/openbox.log"; die "openbox did not start"; }
    sleep 0.1
  done
  show_log_tail "$dir/openbox.log"
  die "openbox did not take the display"
}

# Ends the window manager and the Xvfb that start_openbox and start_xvfb started (WM_PID, XVFB_PID).
stop_display() {
  local pid
  for pid in ${WM_PID:-} ${XVFB_PID:-}; do
    kill_process "$pid" || true
  done
}

# Wakes a server that a test paused with SIGSTOP, together with its child processes, so that it can
# take the signal to stop.
resume_process_group() {
  local pid=$1
  kill -CONT -- "-$pid" 2>/dev/null || kill -CONT "$pid" 2>/dev/null || true
}

# Ends a process that would not stop by itself: SIGTERM, then SIGKILL.
kill_process() {
  local pid=$1
  is_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" "$STOP_TIMEOUT" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 10
}

# Stops the server started in DIR; load_state and stop_server are the server script's own.
cmd_stop() {
  if ! load_state; then
    say "nothing to stop in $DIR"
    return 0
  fi
  stop_server
  # Data that had to live under /tmp is not kept once the server is down.
  if [[ $WORK_DIR != "$DIR" && $WORK_DIR == /tmp/dbdrop-"$SERVER_NAME".* ]]; then
    cp -f -- "$LOG" "$DIR/$SERVER_NAME.log" 2>/dev/null || true
    rm -rf -- "$WORK_DIR"
    rm -f -- "$DIR/state"
  fi
  rm -f -- "$DIR/server.env"
  say "stopped"
}
