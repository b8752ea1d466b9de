#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh in a clean folder and checks it:
#   check_package.sh SOURCE_DIR BUILD_DIR VERSION
# lintian reports no error; the control data (name, version, the libraries' packages as dependencies,
# the drivers as recommendations, no maintainer scripts); the files it installs; the AppStream
# metadata and the desktop entry pass their validators. Exit code 77: a tool is missing (skipped).
set -euo pipefail

source_dir=$1 build_dir=$2 version=$3
for tool in cpack dpkg-shlibdeps dpkg-deb dpkg-buildflags lintian appstreamcli desktop-file-validate; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is missing (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

failures=0
fail() { printf 'FAILED: %s\n' "$*"; failures=$(( failures + 1 )); }

rm -rf -- "$build_dir"
deb=$("$source_dir/scripts/package.sh" "$build_dir" | tail -n 1)
arch=$(dpkg --print-architecture)
[[ $(basename -- "$deb") == "dbdrop_${version}_${arch}.deb" ]] || fail "package file named $(basename -- "$deb")"
echo "package: $deb"

echo "--- lintian"
lintian_out=$build_dir/lintian.txt
lintian_rc=0
lintian --fail-on error --display-info "$deb" >"$lintian_out" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$lintian_out" || true
(( lintian_rc == 0 )) || fail "lintian reports errors (exit code $lintian_rc)"
grep -q '^E: ' "$lintian_out" && fail "lintian: $(grep -c '^E: ' "$lintian_out") error(s)"

echo "--- dpkg-deb -I"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == dbdrop ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The program's own libraries, as dpkg-shlibdeps finds them (with versions).
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libodbc2 libodbcinst2; do
  [[ ", $depends," == *", $lib ("*")",* ]] || fail "Depends lacks $lib with a version: $depends"
done
for driver in tdsodbc odbc-postgresql odbc-mariadb; do
  [[ ", $(field Recommends)," == *", $driver,"* ]] || fail "Recommends lacks $driver: $(field Recommends)"
  [[ ", $depends," != *", $driver"[\ ,]* ]] || fail "$driver is a dependency, not a recommendation"
done
# Installing registers nothing by hand: the control archive holds no maintainer scripts.
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[[ $members == "control md5sums " ]] || fail "control archive holds: $members"

echo "--- dpkg-deb -c"
dpkg-deb -c "$deb"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort)
expected=$(sort <<'EOF_FILES'
/usr/bin/dbdrop
/usr/share/applications/dbdrop.desktop
/usr/share/doc/dbdrop/changelog.gz
/usr/share/doc/dbdrop/copyright
/usr/share/icons/hicolor/48x48/apps/dbdrop.png
/usr/share/icons/hicolor/scalable/apps/dbdrop.svg
/usr/share/man/cs/man1/dbdrop.1.gz
/usr/share/man/man1/dbdrop.1.gz
/usr/share/metainfo/invalid.dbdrop.dbdrop.metainfo.xml
EOF_FILES
)
[[ $files == "$expected" ]] || fail "files differ from the expected ones:$(diff <(echo "$expected") <(echo "$files") | sed 's/^/  /')"
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -v '^root/root$'; then
  fail "files not owned by root"
fi

tree=$build_dir/tree
rm -rf -- "$tree"
dpkg-deb -x "$deb" "$tree"
echo "--- appstreamcli validate"
appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli validate"
# The whole tree: the metadata's launchable is the desktop entry the package installs.
appstreamcli validate-tree --no-net "$tree" || fail "appstreamcli validate-tree"
echo "--- desktop-file-validate"
desktop-file-validate "$tree/usr/share/applications/dbdrop.desktop" || fail "desktop-file-validate"
# The manual pages name the connection strings and the data link folder.
for page in "man1:CONNECTION STRINGS:DATA LINK FOLDER" "cs/man1:PŘIPOJOVACÍ ŘETĚZCE:SLOŽKA DATOVÝCH PROPOJENÍ"; do
  IFS=: read -r dir strings folder <<<"$page"
  man_text=$(zcat "$tree/usr/share/man/$dir/dbdrop.1.gz")
  for section in "$strings" "$folder"; do
    grep -q "^\.SH $section\$" <<<"$man_text" || fail "the manual page in $dir has no section $section"
  done
done

if (( failures > 0 )); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package passed every check"
