# dbdrop_gui_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable that runs real widgets on the offscreen platform, registered as one CTest
# test with the program's Czech translation loaded by the shared main.
include_guard(GLOBAL)

function(dbdrop_gui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/GuiTestMain.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dbdrop_framework Qt6::Widgets Qt6::Test GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "gui;${ARG_LABELS}")
endfunction()
