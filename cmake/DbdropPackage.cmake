# The Debian package, built by "cpack -G DEB" (scripts/package.sh): the program and what packaging/
# installs. Its dependencies come from the libraries the program links (dpkg-shlibdeps); the ODBC drivers
# are recommended, since a user needs only the ones for their servers. The drivers' own packages register
# them with unixODBC, so this one has no maintainer scripts.
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME dbdrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "dbdrop")
set(CPACK_PACKAGE_CONTACT "dbdrop maintainers <maintainers@dbdrop.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shows a server's databases and drops the chosen one")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qt6-translations-l10n: the Czech texts of Qt's own buttons and dialogs (the program loads qtbase_cs).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tdsodbc, odbc-postgresql, odbc-mariadb, qt6-translations-l10n")
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dbdrop is a small desktop tool for database administrators. It lists
every database of a server and drops the one you select, after you
confirm it. It connects through ODBC (unixODBC) to Transact-SQL servers
(SQL Server and compatible ones, through FreeTDS), PostgreSQL and
MariaDB/MySQL, with a connection string or an ODBC file DSN.

The interface is in Czech.")

include(CPack)
