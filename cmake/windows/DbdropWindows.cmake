# The Windows build, cross-compiled with mingw-w64 (cmake/windows/mingw-w64-x86_64.cmake; scripts/windows.sh
# sets it up). Every program, the tests too, goes into bin/ of the build folder with what it needs to run
# beside it, the same layout as the installed program:
#   dbdrop.exe, Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, libgcc_s_seh-1.dll, libstdc++-6.dll,
#   libwinpthread-1.dll, platforms\qwindows.dll, styles\qwindowsvistastyle.dll,
#   translations\qtbase_cs.qm, and qt.conf, which tells Qt that its files are there;
# only in the build folder: Qt6Test.dll and platforms\qoffscreen.dll for the tests.
include_guard(GLOBAL)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Installed into the root of the program's folder (C:\Program Files\dbdrop).
set(DBDROP_INSTALL_BINDIR .)
# <windows.h> without its min and max macros, and without the parts that nothing here uses.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
# The resource script is UTF-8 (the version information's Czech description).
string(APPEND CMAKE_RC_FLAGS " -c 65001")
# The tests cannot run on the build machine: CTest lists their cases when it runs them, not the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

function(dbdrop_windows_runtime)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  # The compiler's own runtime: the C++ library, the unwinder and the threads under it; Debian ships them
  # with their symbols (libstdc++-6.dll is 23 MB so), which the copies beside the program leave out.
  set(mingw_dlls)
  foreach(dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    get_filename_component(path "${path}" REALPATH)
    add_custom_command(OUTPUT ${bin}/${dll}
                       COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${bin}/${dll} ${path}
                       DEPENDS ${path} VERBATIM)
    list(APPEND mingw_dlls ${bin}/${dll})
  endforeach()
  # Qt's Czech texts for its own dialogs and buttons; the file is the same on every platform, so the
  # host's serves (qt6-translations-l10n).
  find_file(DBDROP_QTBASE_CS qtbase_cs.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT DBDROP_QTBASE_CS)
    message(FATAL_ERROR "qtbase_cs.qm not found in /usr/share/qt6/translations (qt6-translations-l10n)")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/qt.conf.in "[Paths]\nPrefix = .\nPlugins = .\nTranslations = translations\n")
  configure_file(${CMAKE_BINARY_DIR}/qt.conf.in ${bin}/qt.conf COPYONLY)

  set(qt_dlls $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>)
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/platforms ${bin}/styles ${bin}/translations
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_dlls} ${bin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
            $<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin> ${bin}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${bin}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${DBDROP_QTBASE_CS} ${bin}/translations)
  if(DBDROP_TESTS)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::Test> ${bin})
  endif()
  add_custom_target(dbdrop_windows_runtime ALL ${commands} DEPENDS ${mingw_dlls} VERBATIM)

  install(FILES ${qt_dlls} ${mingw_dlls} ${bin}/qt.conf DESTINATION .)
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
  install(FILES ${DBDROP_QTBASE_CS} DESTINATION translations)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME copyright.txt)
endfunction()
