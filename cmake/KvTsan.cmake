# ThreadSanitizer build (KV_TSAN): every object, the tests' GoogleTest
# included, is built with -fsanitize=thread, so that the multi-thread tests
# report any data race of the library. scripts/test-tsan.sh builds and runs
# them in build-tsan/.
option(KV_TSAN "Build with ThreadSanitizer" OFF)
if(KV_TSAN)
  if(KV_SANITIZE)
    message(FATAL_ERROR "KV_TSAN and KV_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
