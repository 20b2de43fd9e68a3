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
# They reach the library only through the server, as the program does; data
# files are made by the helper kvserver_file_maker, which links the
# library's creator.
if(KV_BUILD_TESTS)
  kv_collect_tests(KVSERVER_TESTS server)
  if(KVSERVER_TESTS)
    add_executable(kvserver_file_maker ${CMAKE_SOURCE_DIR}/server/keyed_file_maker_main.cc)
    kv_link_core(kvserver_file_maker)
    set_target_properties(kvserver_file_maker PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_executable(kvserver_test ${KVSERVER_TESTS})
    target_link_libraries(kvserver_test PRIVATE kvserver_core kvtesting gtest_main)
    add_dependencies(kvserver_test kvserver_file_maker)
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
