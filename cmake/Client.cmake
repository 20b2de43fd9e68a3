# ---- kvnsrv32 the program, the client library, kvnclient, their tests -------
#
# The program is server/main.cc on kvserver_core (cmake/Server.cmake), which
# holds the run modes and the listener too. kvclient: the client library
# (client/). kvnclient: the administrator's client tool. client_test: the
# client library's tests, the end-to-end tests of every request over
# loopback and the tests that start the real server program.

if(WIN32)
  # Message boxes and the windowed mode's dialog.
  target_link_libraries(kvserver_core PUBLIC user32)
endif()

set(KVNSRV32_SOURCES ${CMAKE_SOURCE_DIR}/server/main.cc)
if(WIN32)
  enable_language(RC)
  list(APPEND KVNSRV32_SOURCES ${CMAKE_SOURCE_DIR}/server/kvnsrv32.rc)
endif()
add_executable(kvnsrv32 ${KVNSRV32_SOURCES})
target_link_libraries(kvnsrv32 PRIVATE kvserver_core)
if(WIN32)
  # A Windows program without a console, as the service manager starts it.
  set_target_properties(kvnsrv32 PROPERTIES WIN32_EXECUTABLE ON)
endif()
install(TARGETS kvnsrv32 RUNTIME DESTINATION bin)

kv_collect_sources(KVCLIENT_SOURCES client)
add_library(kvclient STATIC ${KVCLIENT_SOURCES})
target_include_directories(kvclient PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/kvfile32/include)
target_link_libraries(kvclient PUBLIC kvplatform)

add_executable(kvnclient ${CMAKE_SOURCE_DIR}/client/kvnclient_main.cc)
target_link_libraries(kvnclient PRIVATE kvclient)
install(TARGETS kvnclient RUNTIME DESTINATION bin)

if(KV_BUILD_TESTS)
  if(TARGET kvserver_test)
    # The listener's tests drive it with the client library.
    target_link_libraries(kvserver_test PRIVATE kvclient)
  endif()
  kv_collect_tests(KVCLIENT_TESTS client)
  if(KVCLIENT_TESTS)
    add_executable(client_test ${KVCLIENT_TESTS})
    target_link_libraries(client_test PRIVATE kvclient kvserver_core kvtesting gtest_main)
    set_target_properties(client_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_definitions(client_test PRIVATE
      KVNSRV32_PROGRAM="$<TARGET_FILE_NAME:kvnsrv32>"
      KVNCLIENT_PROGRAM="$<TARGET_FILE_NAME:kvnclient>")
    # It reaches the library only through the server; its data files are
    # made by kvserver_file_maker (cmake/Server.cmake).
    add_dependencies(client_test kvnsrv32 kvnclient kvserver_file_maker)
    # The tests start kvnsrv32 and kvnclient from the test folder; on Windows
    # they and the test import kvfile32.dll from beside them.
    add_custom_command(TARGET client_test POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kvnsrv32> $<TARGET_FILE:kvnclient>
              ${CMAKE_BINARY_DIR}/tests)
    if(WIN32)
      add_custom_command(TARGET client_test POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kvfile32> ${CMAKE_BINARY_DIR}/tests)
    endif()
    gtest_discover_tests(client_test
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES TIMEOUT 120 ENVIRONMENT "KV_SHARED_LIBRARY=$<TARGET_FILE:kvfile32>")
  endif()
endif()

# The wire benchmark runs the real server in its own process beside a bare
# echo server (bench/echo_server.cc).
if(TARGET wire_bench)
  if(WIN32)
    # It links the library's objects (to make its data file) beside the
    # server's import of the DLL, which the Windows linker refuses; the
    # figures are taken on the native build.
    set_target_properties(wire_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_sources(wire_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench/echo_server.cc)
  target_link_libraries(wire_bench PRIVATE kvclient kvserver_core)
endif()
# ---- End of kvnsrv32 the program and the client ------------------------------
