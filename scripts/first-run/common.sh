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

# The data link folder of the user who runs the scripts, made writable for them. Root's is the system's,
# as "odbcinst -j" names it. A user who is not root cannot write to the system's folder, and unixODBC
# takes a folder of the user's own from FileDSNPath in the [ODBC] section of ~/.odbcinst.ini: unless
# that names one already, ~/.local/share/ODBCDataSources is made and named there, so that "odbcinst -j"
# and the connection-string editor, run as that user, both list it. Prints the folder.
own_data_link_folder() {
  local folder ini own
  folder=$(data_link_folder) || fr_die "odbcinst -j names no file-DSN folder"
  if [[ $(id -u) -eq 0 || ( -d $folder && -w $folder ) ]]; then
    printf '%s\n' "$folder"
    return 0
  fi
  ini=$HOME/.odbcinst.ini
  if grep -q -i '^[[:space:]]*FileDSNPath[[:space:]]*=' "$ini" 2>/dev/null; then
    mkdir -p -m 700 -- "$folder" 2>/dev/null || true
    [[ -d $folder && -w $folder ]] || fr_die "$ini names the data link folder $folder, which you cannot write to"
    printf '%s\n' "$folder"
    return 0
  fi
  own=${XDG_DATA_HOME:-$HOME/.local/share}/ODBCDataSources
  mkdir -p -m 700 -- "$own"
  add_file_dsn_path "$ini" "$own"
  folder=$(data_link_folder) || true
  [[ $folder == "$own" ]] || fr_die "unixODBC does not take FileDSNPath from $ini (odbcinst -j names $folder)"
  fr_say "your own data link folder is $own (FileDSNPath in $ini; /etc/ODBCDataSources is root's)" >&2
  printf '%s\n' "$own"
}

# Adds FileDSNPath=FOLDER to the [ODBC] section of the INI file, creating the section or the file.
add_file_dsn_path() {
  local ini=$1 folder=$2 tmp
  tmp=$ini.tmp.$$
  if [[ -f $ini ]] && grep -q -i '^[[:space:]]*\[ODBC\][[:space:]]*$' "$ini"; then
    awk -v line="FileDSNPath=$folder" '
      { print }
      !done && tolower($0) ~ /^[[:space:]]*\[odbc\][[:space:]]*$/ { print line; done = 1 }' "$ini" > "$tmp"
  else
    { [[ -f $ini ]] && cat -- "$ini" && printf '\n'; printf '[ODBC]\nFileDSNPath=%s\n' "$folder"; } > "$tmp"
  fi
  mv -f -- "$tmp" "$ini"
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
