#!/usr/bin/env bash
# As a user who is not root (run by root: as "nobody", with a home folder of the test's own):
#  - own_data_link_folder makes ~/.local/share/ODBCDataSources the user's data link folder through
#    FileDSNPath in ~/.odbcinst.ini, keeping what the file held, and "odbcinst -j" then names it;
#  - sample-server.sh starts a PostgreSQL sample server that runs as that user, writes the file DSN there
#    (the user's, mode 600), creates the sample databases, and stop removes it all.
# Exit code 77: skipped (no PostgreSQL 15, or the user cannot read the scripts).
set -euo pipefail
export LC_ALL=C.UTF-8

source_dir=$1
[[ -x /usr/lib/postgresql/15/bin/initdb ]] || { echo "SKIPPED: PostgreSQL 15 is not installed"; exit 77; }

tmp=$(mktemp -d)
run_as=()
if [[ $(id -u) -eq 0 ]]; then
  command -v setpriv >/dev/null || { echo "SKIPPED: setpriv is missing"; rm -rf -- "$tmp"; exit 77; }
  chown nobody: "$tmp"
  run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
fi
as_user() { "${run_as[@]}" env -i PATH="$PATH" LC_ALL=C.UTF-8 TMPDIR="$tmp" HOME="$home" "$@"; }
cleanup() {
  [[ -n ${home:-} ]] && as_user bash "$source_dir/scripts/first-run/sample-server.sh" stop "$tmp/sample" >/dev/null 2>&1
  rm -rf -- "$tmp"
}
trap cleanup EXIT
home=$tmp/check
as_user mkdir -p "$home"
if ! as_user test -r "$source_dir/scripts/first-run/common.sh"; then
  echo "SKIPPED: $(as_user id -un) cannot read $source_dir"
  exit 77
fi

failures=0
fail() { printf 'FAILED: %s\n' "$*"; failures=$(( failures + 1 )); }

# --- the data link folder, from what ~/.odbcinst.ini held before ---------------------------------------
n=0
for before in "" $'[ODBC]\nTrace=No\n' $'[MyDriver]\nDriver=/usr/lib/x.so\n'; do
  n=$(( n + 1 ))
  home=$tmp/home$n
  as_user mkdir -p "$home"
  [[ -z $before ]] || printf '%s' "$before" | as_user tee "$home/.odbcinst.ini" >/dev/null
  folder=$(as_user bash -c '. "$1/scripts/first-run/common.sh"; own_data_link_folder' _ "$source_dir" 2>/dev/null) ||
    { fail "case $n: own_data_link_folder failed"; continue; }
  want=$home/.local/share/ODBCDataSources
  [[ $folder == "$want" ]] || fail "case $n: folder $folder, not $want"
  reported=$(as_user odbcinst -j | sed -n 's/^FILE DATA SOURCES[.]*: //p')
  [[ $reported == "$want" ]] || fail "case $n: odbcinst -j names $reported"
  [[ -d $want && $(stat -c %U "$want") == "$(as_user id -un)" ]] || fail "case $n: $want is not the user's folder"
  while IFS= read -r line; do
    [[ -z $line ]] || grep -Fxq -- "$line" "$home/.odbcinst.ini" || fail "case $n: the file lost \"$line\""
  done <<<"$before"
  # A second run finds the folder named and changes nothing.
  copy=$(cat "$home/.odbcinst.ini")
  again=$(as_user bash -c '. "$1/scripts/first-run/common.sh"; own_data_link_folder' _ "$source_dir" 2>/dev/null)
  [[ $again == "$want" && $(cat "$home/.odbcinst.ini") == "$copy" ]] || fail "case $n: a second run changed the file"
done

# --- the sample server --------------------------------------------------------------------------------
home=$tmp/home1
dsn=$home/.local/share/ODBCDataSources/dbdrop-ukazka.dsn
if as_user bash "$source_dir/scripts/first-run/sample-server.sh" start "$tmp/sample" "$dsn" postgres; then
  status=$(as_user bash "$source_dir/scripts/first-run/sample-server.sh" status "$tmp/sample") || fail "status: not running"
  read -r kind port _ <<<"$status"
  [[ $kind == postgres ]] || fail "status names $kind"
  pid=$(head -n 1 "$(sed -n 's/^DATA_DIR=//p' "$tmp/sample/server/server.env")/postmaster.pid")
  owner=$(ps -o user= -p "$pid")
  [[ $owner == "$(as_user id -un)" ]] || fail "the server runs as $owner"
  [[ $(stat -c '%U %a' "$dsn") == "$(as_user id -un) 600" ]] || fail "the file DSN is $(stat -c '%U %a' "$dsn")"
  password=$(sed -n 's/^PWD=//p' "$dsn")
  listed=$(PGPASSWORD=$password /usr/lib/postgresql/15/bin/psql -X -A -t -h 127.0.0.1 -p "$port" -U dbdrop \
    -d postgres -c 'SELECT datname FROM pg_database' </dev/null)
  for name in "ukazka_ucetnictvi" "ukázka sklad" "demo]hranatá" "test"; do
    grep -Fxq -- "$name" <<<"$listed" || fail "the sample database \"$name\" is missing"
  done
  as_user bash "$source_dir/scripts/first-run/sample-server.sh" stop "$tmp/sample" >/dev/null || fail "stop failed"
  [[ ! -e $dsn && ! -e $tmp/sample ]] || fail "stop left the file DSN or the folder"
  # Gone, or a zombie that nobody reaps (a container's first process may not).
  [[ ! -e /proc/$pid ]] || grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" || fail "the server still runs after stop"
else
  fail "the sample server did not start"
fi

if (( failures > 0 )); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "a user who is not root has a data link folder and a sample server of their own"
