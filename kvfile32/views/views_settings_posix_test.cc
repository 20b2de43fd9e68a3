// The runtime's file name on a POSIX host, and the setting that renames it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvfile32/views/runtime_binding.h"

namespace {

TEST(ViewsRuntimeName, DefaultAndSetting) {
  unsetenv("KVFILE32_ViewsRuntime");
  unsetenv("KVFILE32_VIEWSRUNTIME");
  EXPECT_EQ(kv::runtimeFileName(), "libkvnwin32.so");
  setenv("KVFILE32_VIEWSRUNTIME", "libkvnviews.so", 1);
  EXPECT_EQ(kv::runtimeFileName(), "libkvnviews.so");
  unsetenv("KVFILE32_VIEWSRUNTIME");
}

}  // namespace
