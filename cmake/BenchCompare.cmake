# bench/compare: this library beside LMDB, Berkeley DB and SQLite. Built only
# natively (never for Windows, never in the sanitizer build) and only when
# the three libraries and their headers are found (scripts/install-deps.sh
# --bench installs them); run by hand through bench/compare.sh, never by
# ctest.
if(WIN32 OR KV_SANITIZE)
  return()
endif()
find_path(KV_LMDB_INCLUDE lmdb.h)
find_library(KV_LMDB_LIBRARY lmdb)
find_path(KV_BDB_INCLUDE db.h)
find_library(KV_BDB_LIBRARY NAMES db-5.3 db)
find_path(KV_SQLITE_INCLUDE sqlite3.h)
find_library(KV_SQLITE_LIBRARY sqlite3)
if(NOT (KV_LMDB_INCLUDE AND KV_LMDB_LIBRARY AND KV_BDB_INCLUDE AND KV_BDB_LIBRARY AND KV_SQLITE_INCLUDE
        AND KV_SQLITE_LIBRARY))
  message(STATUS "bench/compare skipped: LMDB, Berkeley DB or SQLite not found (scripts/install-deps.sh --bench)")
  return()
endif()
find_package(Threads REQUIRED)
add_executable(compare
  ${CMAKE_SOURCE_DIR}/bench/compare_main.cc
  ${CMAKE_SOURCE_DIR}/bench/compare_kvfile32.cc
  ${CMAKE_SOURCE_DIR}/bench/compare_lmdb.cc
  ${CMAKE_SOURCE_DIR}/bench/compare_bdb.cc
  ${CMAKE_SOURCE_DIR}/bench/compare_sqlite.cc)
kv_link_core(compare)
target_include_directories(compare PRIVATE ${KV_LMDB_INCLUDE} ${KV_BDB_INCLUDE} ${KV_SQLITE_INCLUDE})
target_link_libraries(compare PRIVATE ${KV_LMDB_LIBRARY} ${KV_BDB_LIBRARY} ${KV_SQLITE_LIBRARY} Threads::Threads)
set_target_properties(compare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
