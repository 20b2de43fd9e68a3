# ---- The configuration applet kvncfg: model, command line, Qt face ---------
# kvcpanel_model: cpanel/model/*.cc, the pages' logic without any toolkit,
# on the registry and service layers. It runs the server's own permission
# migration and reads the server's keys, so it links kvserver_core.
if(WIN32)
  # platform/file_version_win32.cc reads version resources.
  target_link_libraries(kvplatform PUBLIC version)
endif()
kv_collect_sources(KVCPANEL_MODEL_SOURCES cpanel/model)
add_library(kvcpanel_model STATIC ${KVCPANEL_MODEL_SOURCES})
target_include_directories(kvcpanel_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kvcpanel_model PUBLIC kvserver_core kvplatform)

if(KV_BUILD_TESTS)
  kv_collect_tests(KVCPANEL_MODEL_TESTS cpanel/model)
  if(KVCPANEL_MODEL_TESTS)
    add_executable(cpanel_model_test ${KVCPANEL_MODEL_TESTS})
    target_link_libraries(cpanel_model_test PRIVATE kvcpanel_model kvtesting gtest_main)
    set_target_properties(cpanel_model_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(WIN32)
      add_custom_command(TARGET cpanel_model_test POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kvfile32> ${CMAKE_BINARY_DIR}/tests)
    endif()
    gtest_discover_tests(cpanel_model_test
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES TIMEOUT 300)
  endif()
endif()
# ---- End of the applet's model, command line and Qt face -------------------
