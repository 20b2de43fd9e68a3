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

# kvcpanel_cli: the command-line form (cpanel/cli/). The program kvncfg
# (cpanel/kvncfg_main.cc) runs it, or opens the Qt sheet when Qt 6 is found
# (native builds only) and the program has no arguments and a display.
kv_collect_sources(KVCPANEL_CLI_SOURCES cpanel/cli)
add_library(kvcpanel_cli STATIC ${KVCPANEL_CLI_SOURCES})
target_link_libraries(kvcpanel_cli PUBLIC kvcpanel_model)
add_executable(kvncfg ${CMAKE_SOURCE_DIR}/cpanel/kvncfg_main.cc)
target_link_libraries(kvncfg PRIVATE kvcpanel_cli)
install(TARGETS kvncfg RUNTIME DESTINATION bin)
if(KV_BUILD_TESTS)
  kv_collect_tests(KVCPANEL_CLI_TESTS cpanel/cli)
  add_executable(cpanel_cli_test ${KVCPANEL_CLI_TESTS})
  target_link_libraries(cpanel_cli_test PRIVATE kvcpanel_cli kvtesting gtest_main)
  set_target_properties(cpanel_cli_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(cpanel_cli_test
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 300)
endif()

# The sanitizer build leaves the Qt face out: the pages' logic is the
# model's, which it tests.
if(NOT CMAKE_CROSSCOMPILING AND NOT KV_SANITIZE)
  find_package(Qt6 6.2 QUIET COMPONENTS Widgets Test)
endif()
if(Qt6_FOUND)
  # The Qt face: cpanel/qt/*.cc (Debian: qt6-base-dev).
  kv_collect_sources(KVCPANEL_QT_SOURCES cpanel/qt)
  add_library(kvcpanel_qt STATIC ${KVCPANEL_QT_SOURCES})
  set_target_properties(kvcpanel_qt PROPERTIES AUTOMOC ON)
  target_link_libraries(kvcpanel_qt PUBLIC kvcpanel_model Qt6::Widgets)
  target_link_libraries(kvncfg PRIVATE kvcpanel_qt)
  target_compile_definitions(kvncfg PRIVATE KVNCFG_WITH_QT)
  if(KV_BUILD_TESTS)
    kv_collect_tests(KVCPANEL_QT_TESTS cpanel/qt)
    if(KVCPANEL_QT_TESTS)
      add_executable(cpanel_qt_test ${KVCPANEL_QT_TESTS})
      set_target_properties(cpanel_qt_test PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_link_libraries(cpanel_qt_test PRIVATE kvcpanel_qt kvtesting gtest_main Qt6::Test)
      gtest_discover_tests(cpanel_qt_test
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300
        DISCOVERY_EXTRA_ARGS ""
        PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
      # Once on a virtual display: the screenshot comparison of ScreenTest
      # (skipped on the offscreen platform).
      find_program(XVFB_RUN xvfb-run)
      if(XVFB_RUN)
        add_test(NAME cpanel_qt_screen
          COMMAND ${XVFB_RUN} -a $<TARGET_FILE:cpanel_qt_test> --gtest_filter=ScreenTest.*
          WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        set_tests_properties(cpanel_qt_screen PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=xcb")
      else()
        message(STATUS "kvncfg: no xvfb-run, the screenshot test is not run (Debian: xvfb, xauth)")
      endif()
    endif()
  endif()
else()
  message(STATUS "kvncfg: no Qt 6 found, command-line form only (Debian: qt6-base-dev)")
endif()
# ---- End of the applet's model, command line and Qt face -------------------

# ---- kvncfg.cpl: the Control Panel applet (Windows builds only) ------------
# cpanel/win/: a thin layer over the Win32 property sheet and common
# controls, the pages on kvcpanel_model, the resource script and the .def
# export of CPlApplet. The test loads the .cpl as the Control Panel does.
if(WIN32)
  enable_language(RC)
  kv_collect_sources(KVNCFG_CPL_SOURCES cpanel/win)
  add_library(kvncfg_cpl SHARED ${KVNCFG_CPL_SOURCES}
    ${CMAKE_SOURCE_DIR}/cpanel/win/kvncfg.rc ${CMAKE_SOURCE_DIR}/cpanel/win/kvncfg.def)
  set_target_properties(kvncfg_cpl PROPERTIES OUTPUT_NAME kvncfg PREFIX "" SUFFIX ".cpl"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(kvncfg_cpl PRIVATE kvcpanel_model comctl32 shell32 version -static)
  install(TARGETS kvncfg_cpl RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
  kv_collect_tests(KVNCFG_CPL_TESTS cpanel/win)
  if(KV_BUILD_TESTS AND KVNCFG_CPL_TESTS)
    add_executable(cpanel_win_test ${KVNCFG_CPL_TESTS})
    target_link_libraries(cpanel_win_test PRIVATE kvcpanel_model kvtesting gtest_main comctl32)
    set_target_properties(cpanel_win_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(cpanel_win_test kvncfg_cpl)
    gtest_discover_tests(cpanel_win_test
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES TIMEOUT 300)
  endif()
endif()
# ---- End of kvncfg.cpl -----------------------------------------------------
