#!/usr/bin/env bash
# Sets dbdrop up on a Debian 12 machine from this checkout and runs it, as the user who runs the script:
#
#   scripts/run.sh                installs what is missing, builds in build/, starts the sample server when
#                                 there is nothing to connect to yet, and runs the program
#   scripts/run.sh --stop-sample  stops the sample server and removes its file DSN
#
# Only installing packages (and registering a missing ODBC driver) needs root: a user who is not root is
# asked for sudo then, and everything else runs as that user, who owns the build, the sample server and
# its file DSN.
#
# The sample server is a scratch PostgreSQL 15 (or MariaDB) on 127.0.0.1 and a port of its own, with its
# data in a temporary folder and a few sample databases. Its ODBC file DSN, dbdrop-ukazka.dsn, lies in the
# user's data link folder (unixODBC's file-DSN folder, what "odbcinst -j" prints for the user: root's is
# /etc/ODBCDataSources; for anyone else the script names ~/.local/share/ODBCDataSources in ~/.odbcinst.ini
# unless a folder of theirs is named there already), so that in the connection-string editor "Use Data
# Link File" offers it at once. It is started when the data link folder holds no other
# data link file (*.dsn, *.udl), and always without a display (the walk-through below needs a server); it
# keeps running after the program ends, until --stop-sample. A later run finds it again and creates the
# sample databases that were dropped meanwhile.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the program then simply runs. Without one it runs on a
# virtual display (Xvfb), is walked through by scripts/first-run/show-ui.sh and leaves a screenshot of each
# step in build/screenshots/.
#
# Environment, for this script only (the program itself reads none):
#   DBDROP_NO_SAMPLE=1           never start the sample server
#   DBDROP_SAMPLE=1              start it even when the data link folder holds files of its own
#   DBDROP_SAMPLE_SERVER=mariadb MariaDB instead of PostgreSQL when a sample server is started anew
#   DBDROP_BUILD_DIR=DIR         build folder (default build/ in the repository)
#   DBDROP_SKIP_DEPS=1           do not check or install packages
set -euo pipefail

FR_NAME=run
root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/first-run/common.sh
. "$root/scripts/first-run/common.sh"

build_dir=${DBDROP_BUILD_DIR:-$root/build}
# Each user has a sample server of their own.
if [[ $(id -u) -eq 0 ]]; then
  sample_dir_default=${TMPDIR:-/tmp}/dbdrop-ukazka
else
  sample_dir_default=${TMPDIR:-/tmp}/dbdrop-ukazka-$(id -un)
fi

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
}

# The folder of the sample server that the file DSN names (its first line says "data in DIR"), else the
# default one.
sample_dir_of() {
  local dsn=$1 first=
  if is_sample_dsn "$dsn"; then
    IFS= read -r first < "$dsn"
    if [[ $first == *", data in /"* ]]; then
      printf '%s\n' "${first##*, data in }"
      return 0
    fi
  fi
  printf '%s\n' "$sample_dir_default"
}

stop_sample() {
  local folder dsn dir
  folder=$(data_link_folder) || fr_die "odbcinst -j names no file-DSN folder"
  dsn=$folder/$SAMPLE_DSN_NAME
  dir=$(sample_dir_of "$dsn")
  if [[ ! -f $dir/sample.env ]]; then
    if is_sample_dsn "$dsn"; then
      rm -f -- "$dsn"
      fr_say "removed $dsn (its server was gone already)"
    else
      fr_say "no sample server is running ($dir holds none)"
    fi
    return 0
  fi
  "$root/scripts/first-run/sample-server.sh" stop "$dir"
  fr_say "stopped the sample server in $dir and removed $dsn"
}

case ${1:-} in
  "") ;;
  --stop-sample) [[ $# -eq 1 ]] || { usage >&2; exit 2; }; stop_sample; exit 0 ;;
  -h|--help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

headless=0
[[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && headless=1

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir"
program=$build_dir/app/dbdrop
[[ -x $program ]] || fr_die "the build left no $program"

# --- the sample server ----------------------------------------------------------------------------------

folder=$(data_link_folder) || fr_die "odbcinst -j names no file-DSN folder"
dsn=$folder/$SAMPLE_DSN_NAME

# Data link files of the user's own (anything but the sample's file DSN).
own_files=()
shopt -s nullglob nocaseglob
for f in "$folder"/*.dsn "$folder"/*.udl; do
  is_sample_dsn "$f" || own_files+=("$(basename -- "$f")")
done
shopt -u nullglob nocaseglob

want_sample=0
if [[ ${DBDROP_NO_SAMPLE:-0} == 1 ]]; then
  want_sample=0
elif [[ ${DBDROP_SAMPLE:-0} == 1 ]] || (( ${#own_files[@]} == 0 )) || (( headless )); then
  # Without a display the walk-through needs a server to show.
  want_sample=1
elif [[ -f $(sample_dir_of "$dsn")/sample.env ]]; then
  # Started by an earlier run: keep it going.
  want_sample=1
fi

sample_ready=0
if (( want_sample )); then
  # The file DSN goes where the user can write and the editor looks.
  folder=$(own_data_link_folder)
  dsn=$folder/$SAMPLE_DSN_NAME
  sample_dir=$(sample_dir_of "$dsn")
  kind=${DBDROP_SAMPLE_SERVER:-postgres}
  "$root/scripts/first-run/sample-server.sh" start "$sample_dir" "$dsn" "$kind"
  read -r kind port _ < <("$root/scripts/first-run/sample-server.sh" status "$sample_dir") ||
    fr_die "the sample server is not running"
  case $kind in
    postgres) title="PostgreSQL 15" ;;
    mariadb) title="MariaDB" ;;
    *) title=$kind ;;
  esac
  names=$(printf '"%s", ' "${SAMPLE_DATABASES[@]}")
  cat <<EOF

Sample server: $title on 127.0.0.1:$port (login "dbdrop"), loopback only, data in $sample_dir
  databases:  ${names%, }
  file DSN:   $dsn
              (in the editor choose "Use Data Link File" and pick $SAMPLE_DSN_NAME)
  It keeps running after the program ends. To stop it and remove the file DSN:
              scripts/run.sh --stop-sample

EOF
  sample_ready=1
elif (( ${#own_files[@]} > 0 )) && [[ ${DBDROP_NO_SAMPLE:-0} != 1 ]]; then
  fr_say "the data link folder $folder holds ${own_files[*]}; no sample server started" \
    "(DBDROP_SAMPLE=1 scripts/run.sh starts one)"
fi

# --- the program ------------------------------------------------------------------------------------------

if (( ! headless )); then
  exec "$program"
fi

shots=$build_dir/screenshots
fr_say "no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): running the program on a virtual display"
rm -f -- "$shots"/*.png
if (( sample_ready )); then
  "$root/scripts/first-run/show-ui.sh" "$program" "$shots" "$SAMPLE_DSN_NAME" >/dev/null
  fr_say "walked through the editor (data link file $SAMPLE_DSN_NAME), the main window and the question" \
    "(answered \"Ne\": nothing was dropped); the program has ended"
else
  "$root/scripts/first-run/show-ui.sh" "$program" "$shots" >/dev/null
  fr_say "walked through the editor (cancelled), the error box and the empty main window; the program has ended"
fi
fr_say "screenshots:"
for f in "$shots"/*.png; do
  printf '  %s\n' "$f"
done
