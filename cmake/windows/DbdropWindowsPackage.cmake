# The Windows installer, built by "cpack -G NSIS" in the build folder (scripts/windows.sh):
# dbdrop-<version>-win64.exe, a 64-bit installer (a 32-bit one would install into the 32-bit Program
# Files, and under a 64-bit-only Wine not at all) that puts what DbdropWindows.cmake installs into
# C:\Program Files\dbdrop, adds a Start menu entry and an uninstaller (Uninstall.exe, also in "Apps").
# "installer.exe /S" installs without a question, "Uninstall.exe /S" removes it all again.
include_guard(GLOBAL)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME dbdrop)
set(CPACK_PACKAGE_VENDOR dbdrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shows a server's databases and drops the chosen one")
set(CPACK_PACKAGE_FILE_NAME dbdrop-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY dbdrop)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY dbdrop)
# The Start menu entry: dbdrop.exe, named dbdrop.
set(CPACK_PACKAGE_EXECUTABLES dbdrop dbdrop)
set(CPACK_STRIP_FILES ON)

set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_PACKAGE_NAME dbdrop)
set(CPACK_NSIS_DISPLAY_NAME dbdrop)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/packaging/dbdrop.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/packaging/dbdrop.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME dbdrop.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# CPack's uninstaller removes the installation's key, Software\dbdrop\dbdrop, but not the vendor's key
# above it; nothing of the program may stay behind. (Its own removal of the first one follows; it reads
# nothing from there after it.)
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegKey SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}\"
  DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"")
# The values reach the NSIS script as they are written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
# No licence to agree to: copyright.txt beside the program says what may be done with it.
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)

include(CPack)
