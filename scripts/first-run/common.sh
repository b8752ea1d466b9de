# shellcheck shell=bash disable=SC2034
# Helpers shared by the first-run scripts; sourced, not run.

FIRST_RUN_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd -- "$FIRST_RUN_DIR/../.." && pwd)

# The sample databases, chosen to show what the program copes with: plain names, a blank, non-ASCII
# letters and a "]" (which Transact-SQL's delimited identifiers have to double).
SAMPLE_DATABASES=("ukazka_ucetnictvi" "ukázka sklad" "demo]hranatá" "test")

# The file name of the sample's ODBC file DSN in the data link folder.
SAMPLE_DSN_NAME=dbdrop-ukazka.dsn

# First line of every file DSN these scripts write; only a file that starts with it is ever removed.
SAMPLE_DSN_MARK='; dbdrop sample server'

fr_say() { printf '%s: %s\n' "${FR_NAME:-dbdrop}" "$*"; }
fr_die() { printf '%s: error: %s\n' "${FR_NAME:-dbdrop}" "$*" >&2; exit 1; }

# The folder that the connection-string editor lists data link files from: unixODBC's file-DSN folder,
# what "odbcinst -j" prints as FILE DATA SOURCES (/etc/ODBCDataSources on Debian).
data_link_folder() {
  local line
  line=$(odbcinst -j 2>/dev/null | grep -m 1 '^FILE DATA SOURCES') || return 1
  line=${line#*: }
  [[ -n $line ]] || return 1
  printf '%s\n' "$line"
}

# Reads a KEY=VALUE file (a test server's server.env) into the associative array named by $2. The values
# are taken literally: they are not shell syntax (the ODBC string holds braces and semicolons).
read_env_file() {
  local file=$1 line
  local -n into=$2
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line == *=* ]] || continue
    into[${line%%=*}]=${line#*=}
  done < "$file"
}

# True when the file is a file DSN that these scripts wrote.
is_sample_dsn() {
  local first=
  [[ -f $1 ]] && IFS= read -r first < "$1" && [[ $first == "$SAMPLE_DSN_MARK"* ]]
}
