// The cache-size settings as the environment gives them, and their checks.
#include "kvfile32/storage/cache_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kv {
namespace {

// A variable of its own keeps the test apart from KVFILE32_CACHE_MB, which sets the real process
// limit.
constexpr const char* kVariable = "KVFILE32_CACHE_TEST_MB";

struct CacheSetting : ::testing::Test {
  // Runs after a failed test too, so the variable does not leak into later tests.
  ~CacheSetting() override { unsetenv(kVariable); }
};

TEST_F(CacheSetting, VariableGivesMegabytesAndAMalformedValueKeepsTheDefaultWithALine) {
  struct Case {
    const char* text;
    int64_t bytes;  // -2: the fallback, with a line on the debugger output
  } cases[] = {
      {"64", 64 * kMegabyte},   {" 3 ", 3 * kMegabyte}, {"0", 0},     {"1048576", 1048576 * kMegabyte},
      {"1048577", -2},          {"-1", -2},             {"12MB", -2}, {"1.5", -2},
      {"99999999999999999999", -2}, {"   ", -2},
  };
  // No valid case yields 7 MiB, so a returned fallback cannot be mistaken for a parsed value.
  const int64_t fallback = 7 * kMegabyte;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setenv(kVariable, c.text, 1);
    ::testing::internal::CaptureStderr();
    // cacheLimitSetting reads the setting on each call, unlike processCacheLimit, which loads
    // once; that lets one process try all the cases.
    const int64_t got = cacheLimitSetting(kVariable, "CacheTestMB", fallback);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.bytes == -2) {
      EXPECT_EQ(got, fallback);
      EXPECT_NE(said.find("CacheTestMB"), std::string::npos) << said;
      // The text comes from dividing the fallback by kMegabyte.
      EXPECT_NE(said.find("7 MiB"), std::string::npos) << said;
    } else {
      EXPECT_EQ(got, c.bytes);
      EXPECT_EQ(said, "");
    }
  }
  unsetenv(kVariable);
  EXPECT_EQ(cacheLimitSetting(kVariable, "CacheTestMB", kNoCacheLimit), kNoCacheLimit) << "not set: the fallback";
}

}  // namespace
}  // namespace kv
