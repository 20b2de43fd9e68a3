# GoogleTest from the sources Debian ships, built for the target (native or
# MinGW alike), so that both builds test the same way.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# Shared test support (fixtures, temporary folders, helper processes).
file(GLOB TESTING_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/*.cc)
list(FILTER TESTING_SOURCES EXCLUDE REGEX "_main\\.cc$")
add_library(kvtesting STATIC ${TESTING_SOURCES})
target_include_directories(kvtesting PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/kvfile32/include)
target_compile_definitions(kvtesting PUBLIC KVFILE32_BUILD)
target_link_libraries(kvtesting PUBLIC kvplatform gtest)
if(WIN32)
  # Every Windows test source sees our SCOPED_TRACE (see the header).
  target_compile_options(kvtesting PUBLIC -include ${CMAKE_SOURCE_DIR}/testing/plain_scoped_trace.h)
endif()

# Helper programs that tests start as second processes: every *_main.cc in a
# test-bearing folder (outside tools/) becomes a program named after it, put
# beside the test programs.
set(KV_TEST_DIRS platform kvfile32 kvfile32/storage kvfile32/keys kvfile32/write kvfile32/check kvfile32/views testing)
# server/ builds its own test program (cmake/Server.cmake).
foreach(dir ${KV_TEST_DIRS})
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_main.cc)
  foreach(main ${helpers})
    get_filename_component(name ${main} NAME_WE)
    string(REGEX REPLACE "_main$" "" name ${name})
    add_executable(${name} ${main})
    target_link_libraries(${name} PRIVATE kvtesting)
    kv_link_core(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    list(APPEND KV_TEST_HELPERS ${name})
  endforeach()
endforeach()

# One test program per subsystem folder.
foreach(dir ${KV_TEST_DIRS})
  if(dir STREQUAL "testing")
    continue()
  endif()
  kv_collect_tests(tests ${dir})
  if(NOT tests)
    continue()
  endif()
  string(REPLACE "/" "_" name ${dir})
  set(name "${name}_test")
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE kvtesting gtest_main)
  kv_link_core(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(KV_TEST_HELPERS)
    add_dependencies(${name} ${KV_TEST_HELPERS})
  endif()
  add_dependencies(${name} kvfile32)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 300 ENVIRONMENT "KV_SHARED_LIBRARY=$<TARGET_FILE:kvfile32>")
endforeach()
