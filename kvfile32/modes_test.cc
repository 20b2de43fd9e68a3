/*
 * Drives an environment's mode settings through the exported C functions and checks both the
 * result and the thread's error number after each kind of call. The fixture gives each of its
 * tests a fresh environment; calls name it by handle or pass 0, which works because a newly
 * allocated environment is the thread's current one. Texts cannot be read through the getter, so
 * those checks look into the internal Environment object instead. The last test runs on a thread
 * of its own to reach the default environment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "kvfile32/environment.h"
#include "kvfile32.h"

namespace kv {
namespace {

// Each test works in an environment of its own.
class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = KVK_AllocEnv();
    // A fatal failure here keeps the test body from running, so no test goes on with a failed
    // handle.
    ASSERT_GT(env_, 0);
  }
  void TearDown() override { KVK_DeAllocEnv(env_); }
  int32_t env_ = 0;
};

// The rows run in order on one environment, so each accepted value is the starting point of the
// next row: lock mode 12 is still set when 13 and 0 are refused.
TEST_F(Modes, NumericSelectorsAcceptTheirRangeOnly) {
  const struct {
    int32_t selector;
    int64_t value;
    bool accepted;
  } cases[] = {
      {1, 0, true},   {1, 1, true},    {1, 2, false},    {1, -1, false},
      {2, 1, true},   {2, 7, false},   {3, 1, true},     {3, 12, true},
      {3, 13, false}, {3, 0, false},   {4, 1, true},     {4, 2, false},
      {5, 0, true},   {5, 2000, true}, {5, 2001, false}, {5, -5, false},
      {0, 0, false},  {9, 0, false},   {-3, 1, false},
  };
  for (const auto& c : cases) {
    // For selectors 0, 9 and -3 this read is itself refused and gives -1, so the "unchanged" check
    // below compares -1 with -1.
    const int32_t before = KVGetEnvMode(env_, c.selector);
    const int32_t r = KVSetEnvMode(env_, c.selector, static_cast<intptr_t>(c.value));
    if (c.accepted) {
      EXPECT_EQ(r, before) << c.selector << "=" << c.value;
      EXPECT_EQ(KVGetEnvMode(env_, c.selector), c.value);
    } else {
      EXPECT_EQ(r, -1) << c.selector << "=" << c.value;
      EXPECT_EQ(KVK_geterrno(), 5);
      EXPECT_EQ(KVGetEnvMode(env_, c.selector), before);  // unchanged
    }
  }
}

TEST_F(Modes, DefaultsAndPreviousValues) {
  EXPECT_EQ(KVGetEnvMode(env_, 1), 0);
  EXPECT_EQ(KVGetEnvMode(env_, 2), 0);
  EXPECT_EQ(KVGetEnvMode(env_, 3), 1);
  EXPECT_EQ(KVGetEnvMode(env_, 4), 0);
  EXPECT_EQ(KVGetEnvMode(env_, 5), 2000);
  EXPECT_EQ(KVSetEnvMode(0, 3, 13), -1);
  EXPECT_EQ(KVK_geterrno(), 5);
  // A successful set returns the value it replaced: 1 here, then 12 from the shorthand on the next
  // line.
  EXPECT_EQ(KVSetEnvMode(0, 3, 12), 1);
  EXPECT_EQ(KVK_CheckLock(4), 12);
  EXPECT_EQ(KVK_burst(1), 0);
  EXPECT_EQ(KVK_burst(0), 1);
  EXPECT_EQ(KVK_dirty(1), 0);
  // Unlike the other shorthands this one hides the previous value and returns 0 for success.
  EXPECT_EQ(KVK_set_max_mb(2001), -1);
  // 0 is stored and read back as 0; counting it as 2000 is left to effectiveMaxMegabytes.
  EXPECT_EQ(KVK_set_max_mb(0), 0);
  EXPECT_EQ(KVK_get_max_mb(), 0);
  EXPECT_EQ(KVK_set_max_mb(10), 0);
  EXPECT_EQ(KVK_get_max_mb(), 10);
}

// A value that is in range in its low 32 bits only must not pass as that.
TEST_F(Modes, PointerWideValuesAreCheckedWhole) {
  if (sizeof(intptr_t) < 8) GTEST_SKIP() << "32-bit build";
  // This is 4294967297, which a cast to 32 bits would turn into 1, a valid burst mode; the range
  // check must therefore come before the cast.
  const intptr_t wide = static_cast<intptr_t>((static_cast<int64_t>(1) << 32) | 1);
  EXPECT_EQ(KVSetEnvMode(env_, 1, wide), -1);
  EXPECT_EQ(KVGetEnvMode(env_, 1), 0);
}

TEST_F(Modes, TextSelectorsCopyBoundedText) {
  Environment* env = findEnvironment(env_);
  ASSERT_NE(env, nullptr);
  const std::string longText(5000, 'x');
  const struct {
    int32_t selector;
    const char* field;
    size_t capacity;
  } cases[] = {{6, env->workDir, 256}, {7, env->prefix, 1024}, {8, env->runtimeDir, 256}};
  for (const auto& c : cases) {
    EXPECT_NE(KVSetEnvMode(env_, c.selector, reinterpret_cast<intptr_t>("C:\\KVN")), -1);
    EXPECT_STREQ(c.field, "C:\\KVN");
    // Of the 5000 characters, a field of 256 bytes keeps 255 and its terminator.
    EXPECT_NE(KVSetEnvMode(env_, c.selector, reinterpret_cast<intptr_t>(longText.c_str())), -1);
    EXPECT_EQ(std::strlen(c.field), c.capacity - 1) << c.selector;
    EXPECT_EQ(KVSetEnvMode(env_, c.selector, 0), -1);  // null text refused
    EXPECT_EQ(KVK_geterrno(), 5);
    EXPECT_EQ(std::strlen(c.field), c.capacity - 1);
    EXPECT_EQ(KVGetEnvMode(env_, c.selector), -1);  // texts cannot be read back
    EXPECT_EQ(KVK_geterrno(), 5);
  }
  KVK_setWDir("D:\\WORK");
  KVK_setPrefix("PFX");
  EXPECT_STREQ(env->workDir, "D:\\WORK");
  EXPECT_STREQ(env->prefix, "PFX");
  KVK_setPrefix(nullptr);  // changes nothing
  EXPECT_STREQ(env->prefix, "PFX");
}

TEST_F(Modes, HandlesThatNameNoEnvironmentAreRefused) {
  for (int32_t h : {-1, 0x7fffffff, static_cast<int32_t>(0x80000000), env_ + 12345}) {
    EXPECT_EQ(KVSetEnvMode(h, 1, 1), -1) << h;
    EXPECT_EQ(KVK_geterrno(), 5);
    EXPECT_EQ(KVGetEnvMode(h, 1), -1);
    EXPECT_EQ(KVK_BurstMode(h, 1), -1);
    EXPECT_EQ(KVK_LockMode(h, 2), -1);
    EXPECT_EQ(KVSetEnvMode(h, 6, reinterpret_cast<intptr_t>("x")), -1);
  }
  // The refused calls must not have fallen back to the current environment.
  EXPECT_EQ(KVGetEnvMode(env_, 1), 0);
}

// A new thread has chosen no environment, so handle 0 leads to the default one.
TEST(ModesDefault, ThreadWithoutEnvironmentUsesDefault) {
  std::thread([] {
    const int32_t before = KVGetEnvMode(0, 3);
    EXPECT_EQ(KVK_CheckLock(8), before);
    EXPECT_EQ(defaultEnvironment().lockMode.load(), 8);
    // The default environment outlives this thread and is shared, so its old lock mode is put
    // back.
    KVK_CheckLock(before);
  }).join();
}

}  // namespace
}  // namespace kv
