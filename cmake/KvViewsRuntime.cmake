# The views runtime of our own for the views tests: the runtime's entry
# points over a small in-memory views engine (testing/views_runtime/). Built
# for the tests only, never installed, under the name the library looks for
# (libkvnwin32.so here, KVNWIN32.DLL on Windows), in a folder of its own
# below the test programs, so that no search by plain name finds it by
# accident; a second build lacks KvnUnInitialize.
set(KV_VIEWS_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/testing/views_runtime)

function(kv_views_runtime target folder)
  add_library(${target} SHARED ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE kvplatform)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME KVNWIN32 SUFFIX ".DLL")
  else()
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME kvnwin32)
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${folder}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/views_runtime_lib/${folder})
endfunction()

kv_views_runtime(kvn_views_runtime views_runtime
  ${KV_VIEWS_RUNTIME_DIR}/views_engine.cc
  ${KV_VIEWS_RUNTIME_DIR}/runtime_entry.cc
  ${KV_VIEWS_RUNTIME_DIR}/runtime_uninitialize.cc)
kv_views_runtime(kvn_views_runtime_incomplete views_incomplete
  ${KV_VIEWS_RUNTIME_DIR}/views_engine.cc
  ${KV_VIEWS_RUNTIME_DIR}/runtime_entry.cc)

if(TARGET kvfile32_views_test)
  add_dependencies(kvfile32_views_test kvn_views_runtime kvn_views_runtime_incomplete)
endif()
