# Lets tests use the throw-away database servers that tests/servers starts for CTest.
#
# tests/servers defines one CTest fixture per server ("postgres", "mariadb", "kdc"): its setup test starts the
# server under ${CMAKE_BINARY_DIR}/test-servers/<name> and writes server.env there, its cleanup test stops
# it. A test that needs a server requires the fixture and gets DBDROP_TEST_SERVERS in its environment;
# tests/support/TestServers.h reads the rest from there. ctest starts and stops the servers on its own,
# also when only some tests are selected with -R or -L.
#
#   dbdrop_server_test(<test>... SERVERS <server>...)
#       For tests registered in the calling folder with add_test(), or gtest_add_tests(... TEST_LIST <var>).
#
#   dbdrop_discover_server_tests(<target> SERVERS <server>... [<gtest_discover_tests arguments>...])
#       Calls gtest_discover_tests(<target> ...) and gives every case it finds the servers. Do not pass
#       TEST_LIST (the function sets it) nor FIXTURES_REQUIRED in PROPERTIES (it would be replaced).
#
# Servers are shared by every test that runs at the same time under ctest -j: a test creates databases
# under names of its own and never assumes that it sees the server's databases alone.
#
# The fixture "kdc" is a Kerberos realm (scripts/test-servers/kdc.sh, tests/support/Kerberos.h). A test
# that requires it also gets, so that nothing reaches the machine's own Kerberos set-up:
#   KRB5_CONFIG       the realm's krb5.conf (never /etc/krb5.conf)
#   KRB5_KDC_PROFILE  the KDC's kdc.conf, for kadmin.local
#   KRB5CCNAME        a credentials cache that does not exist (no ticket) until the test names its own
#   KRB5RCACHEDIR     replay caches in the realm's folder
# Every test given servers gets DBDROP_SERVER_SCRIPTS too, for servers of its own (tests/faults/OwnServer.h,
# OwnKdc in Kerberos.h).

# Set on every include: variables belong to the including folder, the functions below to the project.
set(DBDROP_TEST_SERVERS_DIR "${CMAKE_BINARY_DIR}/test-servers")
set(DBDROP_TEST_SERVER_NAMES postgres mariadb kdc)
set(DBDROP_SERVER_SCRIPTS_DIR "${PROJECT_SOURCE_DIR}/scripts/test-servers")

include_guard(GLOBAL)

# Splits ARGN into the names after SERVERS (into <servers_var>) and everything else (into <rest_var>).
# SERVERS may stand anywhere: the names end at the first word that is not a known server.
function(_dbdrop_split_servers caller servers_var rest_var)
  set(servers "")
  set(rest "")
  set(state other)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "SERVERS")
      set(state servers)
    elseif(state STREQUAL "servers" AND arg IN_LIST DBDROP_TEST_SERVER_NAMES)
      list(APPEND servers "${arg}")
    elseif(state STREQUAL "servers" AND NOT arg MATCHES "^[A-Z_]+$")
      message(FATAL_ERROR "${caller}: unknown server \"${arg}\" (known: ${DBDROP_TEST_SERVER_NAMES})")
    else()
      set(state other)
      list(APPEND rest "${arg}")
    endif()
  endforeach()
  if(NOT servers)
    message(FATAL_ERROR "${caller}: SERVERS needs at least one of: ${DBDROP_TEST_SERVER_NAMES}")
  endif()
  list(REMOVE_DUPLICATES servers)
  set(${servers_var} "${servers}" PARENT_SCOPE)
  set(${rest_var} "${rest}" PARENT_SCOPE)
endfunction()

# The environment a test with these servers gets, as NAME=VALUE items.
function(_dbdrop_server_environment servers out_var)
  set(env "DBDROP_TEST_SERVERS=${DBDROP_TEST_SERVERS_DIR}" "DBDROP_SERVER_SCRIPTS=${DBDROP_SERVER_SCRIPTS_DIR}")
  if("kdc" IN_LIST servers)
    set(kdc "${DBDROP_TEST_SERVERS_DIR}/kdc")
    list(APPEND env
      "KRB5_CONFIG=${kdc}/krb5.conf"
      "KRB5_KDC_PROFILE=${kdc}/kdc.conf"
      "KRB5CCNAME=FILE:${kdc}/no-such-folder/no-ticket"
      "KRB5RCACHEDIR=${kdc}")
  endif()
  set(${out_var} "${env}" PARENT_SCOPE)
endfunction()

function(dbdrop_server_test)
  _dbdrop_split_servers(dbdrop_server_test servers tests ${ARGN})
  if(NOT tests)
    message(FATAL_ERROR "dbdrop_server_test: no test named")
  endif()
  foreach(test IN LISTS tests)
    if(NOT TEST "${test}")
      message(FATAL_ERROR "dbdrop_server_test: no test \"${test}\" in ${CMAKE_CURRENT_SOURCE_DIR} (add_test() it first)")
    endif()
  endforeach()
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED ${servers})
  _dbdrop_server_environment("${servers}" env)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT ${env})
endfunction()

function(dbdrop_discover_server_tests target)
  _dbdrop_split_servers(dbdrop_discover_server_tests servers gtest_args ${ARGN})
  if("TEST_LIST" IN_LIST gtest_args)
    message(FATAL_ERROR "dbdrop_discover_server_tests: TEST_LIST is set by the function itself")
  endif()
  include(GoogleTest)
  string(MAKE_C_IDENTIFIER "dbdrop_server_tests_${target}" list_var)
  gtest_discover_tests(${target} TEST_LIST ${list_var} ${gtest_args})

  # gtest_discover_tests lists the cases only when ctest reads the folder's tests, so the properties
  # are set from a file that ctest includes right after the discovered list. ENVIRONMENT_MODIFICATION
  # leaves any ENVIRONMENT given in PROPERTIES as it is.
  _dbdrop_server_environment("${servers}" env)
  set(modification "")
  foreach(item IN LISTS env)
    string(REGEX REPLACE "^([^=]*)=(.*)$" "\\1=set:\\2" item "${item}")
    list(APPEND modification "${item}")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_servers.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${list_var})\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES\n"
    "    FIXTURES_REQUIRED [==[${servers}]==]\n"
    "    ENVIRONMENT_MODIFICATION [==[${modification}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
