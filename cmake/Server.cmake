# ---- The network server ------------------------------------------------------
# kvserver_core: every server/*.cc but main.cc and the tests (framing, the
# request loop, the handlers, sign-on, the listener and start-up). It calls
# the keyed file library through its exports only, linked like the server
# program links it: through the shared library's import table.
kv_collect_sources(KVSERVER_SOURCES server)
list(REMOVE_ITEM KVSERVER_SOURCES ${CMAKE_SOURCE_DIR}/server/main.cc)
add_library(kvserver_core STATIC ${KVSERVER_SOURCES})
target_include_directories(kvserver_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/kvfile32/include)
target_link_libraries(kvserver_core PUBLIC kvfile32 kvplatform)

# kvserver_test: the server's tests, driven over real loopback connections.
# Test fixtures create data files with the library's own creator, so the
# library's objects are linked in as for the other tests.
if(KV_BUILD_TESTS)
  kv_collect_tests(KVSERVER_TESTS server)
  if(KVSERVER_TESTS)
    add_executable(kvserver_test ${KVSERVER_TESTS})
    target_link_libraries(kvserver_test PRIVATE kvserver_core kvtesting gtest_main)
    kv_link_core(kvserver_test)
    set_target_properties(kvserver_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(WIN32)
      # The test imports kvfile32.dll: put it beside the program.
      add_custom_command(TARGET kvserver_test POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kvfile32> ${CMAKE_BINARY_DIR}/tests)
    endif()
    gtest_discover_tests(kvserver_test
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES TIMEOUT 300 ENVIRONMENT "KV_SHARED_LIBRARY=$<TARGET_FILE:kvfile32>")
  endif()
endif()
# ---- End of the network server -------------------------------------------------
