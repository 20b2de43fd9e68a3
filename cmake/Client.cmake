# ---- kvnsrv32's start-up and listener, the client library, kvnclient ---------
#
# kvserver_run: the run modes and the listener of the server (server/),
# without the request loop, so that tests can drive the listener with a
# stand-in connection routine. kvclient: the client library (client/).
# kvnclient: the administrator's client tool. client_test: the client
# library's tests, among them the tests that start the real server program.

set(KVSERVER_RUN_SOURCES
  server/listener.cc
  server/startup.cc
  server/debug_string.cc
  server/message_box_${KV_PLATFORM}.cc
  server/program_path_${KV_PLATFORM}.cc)
list(TRANSFORM KVSERVER_RUN_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
add_library(kvserver_run STATIC ${KVSERVER_RUN_SOURCES})
target_include_directories(kvserver_run PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/kvfile32/include)
target_link_libraries(kvserver_run PUBLIC kvplatform)
if(WIN32)
  target_link_libraries(kvserver_run PUBLIC user32)
endif()

kv_collect_sources(KVCLIENT_SOURCES client)
add_library(kvclient STATIC ${KVCLIENT_SOURCES})
target_include_directories(kvclient PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/kvfile32/include)
target_link_libraries(kvclient PUBLIC kvplatform)

add_executable(kvnclient ${CMAKE_SOURCE_DIR}/client/kvnclient_main.cc)
target_link_libraries(kvnclient PRIVATE kvclient)
install(TARGETS kvnclient RUNTIME DESTINATION bin)

if(KV_BUILD_TESTS)
  if(TARGET server_test)
    target_link_libraries(server_test PRIVATE kvserver_run kvclient)
  endif()
  kv_collect_tests(KVCLIENT_TESTS client)
  if(KVCLIENT_TESTS)
    add_executable(client_test ${KVCLIENT_TESTS})
    target_link_libraries(client_test PRIVATE kvclient kvserver_run kvtesting gtest_main)
    kv_link_core(client_test)
    set_target_properties(client_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(client_test kvnclient)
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
  target_sources(wire_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench/echo_server.cc)
  target_link_libraries(wire_bench PRIVATE kvclient kvserver_run)
  if(TARGET kvserver_core)
    target_sources(wire_bench PRIVATE ${CMAKE_SOURCE_DIR}/server/connection_thread.cc)
    target_link_libraries(wire_bench PRIVATE kvserver_core)
  else()
    set_target_properties(wire_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
