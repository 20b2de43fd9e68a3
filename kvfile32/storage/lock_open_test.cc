// The locks and the burst flusher on files opened and closed through the
// library's exports, as clients use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "kvfile32.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/storage_test_files.h"

namespace kv {
namespace {

using kvtest::asOperation;

struct LockOpenFixture : kvtest::OpenFixture {};

// Two environments open one file: to each other they are as two processes.
// Two handles of one environment share their kept record locks, also when
// the file was named in another letter case.
TEST_F(LockOpenFixture, HandlesOfOpenedFilesContendAndShareAsTheirEnvironmentsSay) {
  const std::string path = makeKeyed("opened.dat");
  std::string upper = path;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const int32_t a = open(path);
  const int32_t a2 = open(upper);
  ASSERT_GT(a, 0);
  ASSERT_GT(a2, 0);
  const int32_t otherEnv = KVK_AllocEnv();
  ASSERT_GT(otherEnv, 0);
  ASSERT_NE(KVSetEnvMode(otherEnv, 3, 9), -1);  // a busy header fails at once
  const int32_t b = KVK_OpenExt(otherEnv, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(b, 0);

  OpenFile* fa = KVK_deffh(a);
  OpenFile* fa2 = KVK_deffh(a2);
  OpenFile* fb = KVK_deffh(b);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fa2, nullptr);
  ASSERT_NE(fb, nullptr);

  lockHeader(*fa);
  EXPECT_EQ(asOperation(*fb, [&] { lockHeader(*fb); }), kErrHeaderBusy);
  fa->flags |= kFileLockAsked;
  ASSERT_EQ(lockRecord(*fa, 0x4000, 8), kOkay);
  keepRecordLock(*fa);
  unlockHeader(*fa, false);

  ASSERT_NE(KVSetEnvMode(envHandle_, 3, 4), -1);
  {
    OperationLockGuard op(*fa2);
    EXPECT_EQ(lockRecord(*fa2, 0x4000, 8), kOkay);
  }
  ASSERT_NE(KVSetEnvMode(otherEnv, 3, 12), -1);
  {
    OperationLockGuard op(*fb);
    EXPECT_EQ(lockRecord(*fb, 0x4000, 8), kErrBusy);
  }
  // Close gives every kept lock back.
  EXPECT_EQ(KVK_close(a), 0);
  {
    OperationLockGuard op(*fb);
    EXPECT_EQ(lockRecord(*fb, 0x4000, 8), kOkay);
    unlockRecord(*fb);
  }
  EXPECT_EQ(KVK_close(a2), 0);
  EXPECT_EQ(KVK_close(b), 0);
  KVK_DeAllocEnv(otherEnv);
}

// An open in burst mode starts the environment's flusher; it ends by
// itself once the environment has no open file.
TEST_F(LockOpenFixture, BurstModeOpenStartsTheFlusherAndItEndsWithTheLastClose) {
  const std::string path = makeKeyed("burst.dat");
  ASSERT_NE(KVSetEnvMode(envHandle_, 1, 1), -1);
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(env_->flusherRunning.load());
  EXPECT_TRUE(env_->flusherStarted.load());
  EXPECT_EQ(KVK_close(h), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (env_->flusherRunning.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(env_->flusherRunning.load());
}

}  // namespace
}  // namespace kv
