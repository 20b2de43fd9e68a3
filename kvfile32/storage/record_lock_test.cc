#include "kvfile32/storage/record_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using kvtest::TestFile;

constexpr int32_t kRecord = 0x1200;
constexpr int32_t kLength = 10;

struct RecordLockFixture : ::testing::Test {
  kvtest::TempDir dir;
  std::string path = dir.file("rec.dat");
  std::unique_ptr<Environment> envA = kvtest::makeEnvironment();
  // A handle of another environment that fails at once on a busy record:
  // the probe of whether a record is locked.
  std::unique_ptr<Environment> envProbe = kvtest::makeEnvironment(4);

  void SetUp() override {
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }

  // Whether another environment's handle finds the record busy.
  bool isBusy(int32_t address, int32_t length = kLength) {
    TestFile probe(*envProbe, path);
    if (!probe.ok()) return false;
    OperationLockGuard op(*probe);
    const int32_t result = lockRecord(*probe, address, length);
    unlockRecord(*probe);
    return result == kErrBusy;
  }
};

TEST_F(RecordLockFixture, LockModeDecidesWhetherARecordIsLocked) {
  const struct {
    int32_t lockMode;
    bool asked;  // flags 0x0080: the operation asks for a lock
    bool locked;
  } cases[] = {
      {1, false, false}, {1, true, true}, {4, false, true}, {4, true, true}, {5, false, false}, {9, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lockMode " << c.lockMode << " asked " << c.asked);
    envA->lockMode.store(c.lockMode);
    TestFile a(*envA, path);
    ASSERT_TRUE(a.ok());
    OperationLockGuard op(*a);
    if (c.asked) a->flags |= kFileLockAsked;
    EXPECT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
    EXPECT_EQ(a->lockedLength, c.locked ? kLength : 0);
    EXPECT_EQ(isBusy(kRecord), c.locked);
    unlockRecord(*a);
    EXPECT_FALSE(isBusy(kRecord));
  }
}

TEST_F(RecordLockFixture, BusyRecordFailsAtOnceWithFlag4AndIsWaitedForOtherwise) {
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  a->flags |= kFileLockAsked;
  ASSERT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
  EXPECT_TRUE(isBusy(kRecord));
  EXPECT_TRUE(isBusy(kRecord + kLength - 1, 1)) << "the whole length is locked";
  EXPECT_FALSE(isBusy(kRecord + kLength, 1));

  auto envW = kvtest::makeEnvironment(1);
  TestFile w(*envW, path);
  ASSERT_TRUE(w.ok());
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{-1};
  std::thread waiter([&] {
    OperationLockGuard op(*w);
    w->flags |= kFileLockAsked;
    result = lockRecord(*w, kRecord, kLength);
    done = true;
    unlockRecord(*w);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the record was taken while another handle held it";
  unlockRecord(*a);
  waiter.join();
  EXPECT_EQ(result.load(), kOkay);
}

TEST_F(RecordLockFixture, KeptLockIsSharedByHandlesOfOneEnvironmentOnTheSameFile) {
  std::string upper = path;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  TestFile a(*envA, path, true);
  TestFile a2(*envA, upper, true);
  ASSERT_TRUE(a.ok() && a2.ok());
  envA->lockMode.store(4);  // every access locks, a busy record fails at once
  {
    OperationLockGuard op(*a);
    ASSERT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
    const uint32_t generation = envA->envGeneration.load();
    keepRecordLock(*a);
    EXPECT_EQ(envA->envGeneration.load(), generation + 1);
    EXPECT_EQ(a->lockedLength, 0);
    EXPECT_TRUE(isLockHeld(*a, kRecord));
  }
  {
    OperationLockGuard op(*a2);
    EXPECT_EQ(lockRecord(*a2, kRecord, kLength), kOkay) << "kept by a handle of the same environment";
    EXPECT_EQ(lockRecord(*a2, kRecord + 0x100, kLength), kOkay);
    unlockRecord(*a2);
  }
  EXPECT_TRUE(isBusy(kRecord)) << "other environments still find it busy";
  {
    OperationLockGuard op(*a);
    releaseHeldLocks(*a, kRecord);
  }
  EXPECT_FALSE(isBusy(kRecord));
}

TEST_F(RecordLockFixture, KeptLocksChainInChunksOf20) {
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  envA->lockMode.store(4);
  OperationLockGuard op(*a);
  auto address = [](int32_t i) { return 0x10000 + i * 0x100; };
  const uint32_t generation = envA->envGeneration.load();
  for (int32_t i = 0; i < 45; ++i) {
    ASSERT_EQ(lockRecord(*a, address(i), 1), kOkay);
    keepRecordLock(*a);
  }
  EXPECT_EQ(envA->envGeneration.load(), generation + 45);
  ASSERT_NE(a->heldLocks.next, nullptr);
  ASSERT_NE(a->heldLocks.next->next, nullptr);
  EXPECT_EQ(a->heldLocks.count, 20);
  EXPECT_EQ(a->heldLocks.next->count, 20);
  EXPECT_EQ(a->heldLocks.next->next->count, 5);
  for (int32_t i = 0; i < 45; ++i) EXPECT_TRUE(isLockHeld(*a, address(i))) << i;
  EXPECT_FALSE(isLockHeld(*a, address(45)));
  EXPECT_EQ(lockRecord(*a, address(30), 1), kOkay);  // kept: no second lock
  EXPECT_EQ(a->lockedLength, 0);

  releaseHeldLocks(*a, address(25));
  EXPECT_FALSE(isLockHeld(*a, address(25)));
  EXPECT_FALSE(isBusy(address(25), 1));
  EXPECT_TRUE(isBusy(address(24), 1));
  EXPECT_TRUE(isBusy(address(26), 1));

  a->positionAddress = address(3);
  releaseHeldLocks(*a, 0);
  EXPECT_FALSE(isLockHeld(*a, address(3)));
  EXPECT_FALSE(isBusy(address(3), 1));

  // The current lock is not kept and is left to the next header unlock.
  ASSERT_EQ(lockRecord(*a, address(50), 1), kOkay);
  releaseHeldLocks(*a, address(50));
  EXPECT_EQ(a->lockedAddress, address(50));
  EXPECT_TRUE(isBusy(address(50), 1));

  // Emptying the last chunk frees it.
  for (int32_t i = 40; i < 45; ++i) releaseHeldLocks(*a, address(i));
  ASSERT_NE(a->heldLocks.next, nullptr);
  EXPECT_EQ(a->heldLocks.next->next, nullptr);

  releaseHeldLocks(*a, -1);
  EXPECT_EQ(a->heldLocks.count, 0);
  EXPECT_EQ(a->heldLocks.next, nullptr);
  for (int32_t i = 0; i < 45; ++i) EXPECT_FALSE(isBusy(address(i), 1)) << i;
  EXPECT_EQ(a->lockedAddress, address(50)) << "the current lock is restored";
  EXPECT_TRUE(isBusy(address(50), 1));
  unlockRecord(*a);
}

TEST_F(RecordLockFixture, HeaderUnlockGivesUpTheCurrentLockButNotKeptOnes) {
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  envA->lockMode.store(4);
  lockHeader(*a);
  ASSERT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
  keepRecordLock(*a);
  ASSERT_EQ(lockRecord(*a, kRecord + 0x100, kLength), kOkay);
  ASSERT_EQ(lockRecord(*a, kRecord + 0x200, kLength), kOkay);  // the previous one goes
  EXPECT_FALSE(isBusy(kRecord + 0x100));
  unlockHeader(*a, false);
  EXPECT_FALSE(isBusy(kRecord + 0x200));
  EXPECT_TRUE(isBusy(kRecord));
  OperationLockGuard op(*a);
  releaseHeldLocks(*a, -1);
  EXPECT_FALSE(isBusy(kRecord));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A record whose lock region overlaps a lock the file keeps itself (records
// of one block lie a slot apart, their regions a record long) cannot be had
// by waiting: the file is its own holder. It fails at once, also where a
// busy record of another holder would be waited for.
TEST_F(RecordLockFixture, RegionOverlappingAKeptLockOfTheSameFileFailsAtOnce) {
  envA->lockMode.store(1);
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  OperationLockGuard op(*a);
  a->flags |= kFileLockAsked;
  ASSERT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
  keepRecordLock(*a);
  EXPECT_EQ(lockRecord(*a, kRecord + 1, kLength), kErrBusy);
  EXPECT_EQ(a->lockedLength, 0);
  // The kept lock itself still counts as held, and a record beyond its
  // region is locked as usual.
  EXPECT_EQ(lockRecord(*a, kRecord, kLength), kOkay);
  EXPECT_EQ(lockRecord(*a, kRecord + kLength, kLength), kOkay);
  releaseHeldLocks(*a, -1);
  unlockRecord(*a);
  EXPECT_FALSE(isBusy(kRecord));
}

}  // namespace
}  // namespace kv
