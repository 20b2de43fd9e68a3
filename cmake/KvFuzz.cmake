# libFuzzer targets (KV_FUZZ=ON, with clang): every kvfile32/fuzz/*_fuzz.cc
# is one program named after it, in build/fuzz/. The library and the
# platform layer are built with coverage for the fuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer; scripts/fuzz.sh runs them
# on the kept corpus in kvfile32/fuzz/corpus/<target>/.
#   CC=clang CXX=clang++ cmake -B build-fuzz -DKV_FUZZ=ON
option(KV_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KV_FUZZ needs clang (CC=clang CXX=clang++); scripts/install-deps.sh --fuzz installs it")
  endif()
  set(KV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  foreach(target kvfile32_obj kvplatform)
    target_compile_options(${target} PRIVATE ${KV_FUZZ_FLAGS})
  endforeach()
  file(GLOB KV_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kvfile32/fuzz/*_fuzz.cc)
  foreach(source ${KV_FUZZ_TARGETS})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/testing/temp_dir.cc)
    kv_link_core(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endif()
