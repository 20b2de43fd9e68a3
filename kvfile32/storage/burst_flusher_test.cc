#include "kvfile32/storage/burst_flusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

// Polls `condition` every 10 ms for at most `limit`.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A transaction in burst mode keeps the header lock of a file it only reads;
// while the file sits idle the flusher gives the lock back, so that other
// handles (other processes) are not kept waiting.
TEST(BurstFlusher, ReleasesAnIdleHeaderLockAndStopsWithBurstMode) {
  kvtest::TempDir dir;
  const std::string path = dir.file("burst.dat");
  kvtest::RawKeyedFile raw;
  raw.types = {kBlockTypeKey};
  ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));

  auto env = kvtest::makeEnvironment();
  env->burstMode.store(1);
  env->inTransaction.store(1);
  {
    kvtest::TestFile a(*env, path, true);
    ASSERT_TRUE(a.ok());
    lockHeader(*a);
    unlockHeader(*a, false);
    ASSERT_NE(a->flags & kFileHeaderLocked, 0);

    const uint32_t generation = env->envGeneration.load();
    {
      ListLockGuard guard(*env);
      startBurstFlusher(*env);
      startBurstFlusher(*env);  // one flusher per environment
    }
    waitForFlusherStart(*env);
    EXPECT_TRUE(env->flusherStarted.load());

    auto other = kvtest::makeEnvironment(9);
    kvtest::TestFile b(*other, path);
    ASSERT_TRUE(b.ok());
    auto tryLock = [&] {
      ThreadState& ts = requireThreadState();
      ts.currentFile = &*b;
      const int32_t r = guardedCall<int32_t>(-1, [&] {
        lockHeader(*b);
        return 0;
      });
      ts.currentFile = nullptr;
      if (r == 0) unlockHeader(*b, true);
      return r == 0;
    };
    EXPECT_TRUE(eventually(tryLock)) << "the idle header lock was never given back";
    EXPECT_GT(env->envGeneration.load(), generation);

    env->burstMode.store(0);
    EXPECT_TRUE(eventually([&] { return !env->flusherRunning.load(); }));
    EXPECT_FALSE(env->flusherStarted.load());
    EXPECT_EQ(a->flags & (kFileHeaderLocked | kFileReleaseAsked), 0);
  }
  env->inTransaction.store(0);
}

TEST(BurstFlusher, NotStartedOutsideBurstModeAndEndsWhenNoFileIsOpen) {
  auto env = kvtest::makeEnvironment();
  {
    ListLockGuard guard(*env);
    startBurstFlusher(*env);
  }
  EXPECT_FALSE(env->flusherRunning.load());

  env->burstMode.store(1);
  {
    ListLockGuard guard(*env);
    startBurstFlusher(*env);
  }
  waitForFlusherStart(*env);
  // With no open file the flusher has nothing to watch and ends by itself.
  EXPECT_TRUE(eventually([&] { return !env->flusherRunning.load(); }));
  env->burstMode.store(0);
}

}  // namespace
}  // namespace kv
