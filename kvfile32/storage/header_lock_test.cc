#include "kvfile32/storage/header_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/storage_test_files.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using kvtest::TestFile;
using kvtest::asOperation;

constexpr int32_t kBlock0 = 512;

// Two environments of one process with a handle each on the same file: to
// the header lock they are as two processes.
struct HeaderLockFixture : ::testing::Test {
  kvtest::TempDir dir;
  std::string path = dir.file("lock.dat");
  std::unique_ptr<Environment> envA = kvtest::makeEnvironment();
  std::unique_ptr<Environment> envB = kvtest::makeEnvironment();

  void SetUp() override {
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey, kBlockTypeKey};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }

  // Whether another descriptor could take the header lock region at once
  // (it is given back straight away).
  bool headerIsFree() {
    kvp::OpenResult o = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
    if (o.fd == 0) return false;
    const bool free = kvp::tryLockRegion(o.fd, kHeaderLockOffset, 1) == kvp::LockResult::Locked;
    kvp::closeFile(o.fd);
    return free;
  }
};

TEST_F(HeaderLockFixture, BusyHeaderFailsAtOnceWithFlag8AndIsWaitedForOtherwise) {
  TestFile a(*envA, path);
  TestFile b(*envB, path);
  ASSERT_TRUE(a.ok() && b.ok());
  lockHeader(*a);
  EXPECT_NE(a->flags & kFileHeaderLocked, 0);

  envB->lockMode.store(9);
  EXPECT_EQ(asOperation(*b, [&] { lockHeader(*b); }), kErrHeaderBusy);
  EXPECT_FALSE(holdsOperationLock(*b));
  EXPECT_EQ(b->flags & kFileHeaderLocked, 0);

  envB->lockMode.store(1);
  std::atomic<bool> done{false};
  std::atomic<int32_t> flagsSeen{0};
  std::thread waiter([&] {
    lockHeader(*b);
    flagsSeen = b->flags;
    done = true;
    unlockHeader(*b, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the header was taken while another handle held it";
  unlockHeader(*a, false);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(flagsSeen.load() & kFileHeaderLocked, 0);
  EXPECT_TRUE(headerIsFree());
}

// Outside a transaction every unlock gives the header back, also in burst
// mode; inside one, burst mode keeps it for 50 operations unless forced.
TEST_F(HeaderLockFixture, BurstModeKeepsTheLockOnlyInsideATransaction) {
  const struct {
    int32_t burst;
    int32_t inTx;
    bool force;
    bool kept;
  } cases[] = {
      {0, 0, false, false}, {1, 0, false, false}, {0, 1, false, false}, {1, 1, false, true}, {1, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burst << " tx " << c.inTx << " force " << c.force);
    envA->burstMode.store(c.burst);
    envA->inTransaction.store(c.inTx);
    TestFile a(*envA, path);
    ASSERT_TRUE(a.ok());
    lockHeader(*a);
    unlockHeader(*a, c.force);
    EXPECT_FALSE(holdsOperationLock(*a));
    EXPECT_EQ((a->flags & kFileHeaderLocked) != 0, c.kept);
    EXPECT_EQ(headerIsFree(), !c.kept);
    envA->inTransaction.store(0);
    if (c.kept) unlockHeader(*a, false);
    EXPECT_TRUE(headerIsFree());
  }
  envA->burstMode.store(0);
}

TEST_F(HeaderLockFixture, KeptLockGoesBackAfter50Operations) {
  envA->burstMode.store(1);
  envA->inTransaction.store(1);
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  int32_t keptUnlocks = 0;
  for (int32_t i = 0; i < 60; ++i) {
    lockHeader(*a);
    unlockHeader(*a, false);
    if ((a->flags & kFileHeaderLocked) == 0) break;
    ++keptUnlocks;
  }
  EXPECT_EQ(keptUnlocks, 50);
  EXPECT_EQ(a->burstCountdown, 50);
  EXPECT_TRUE(headerIsFree());
  envA->inTransaction.store(0);
  envA->burstMode.store(0);
}

// A handle that finds the header busy first releases the idle header locks
// of its own environment; a second handle on the same file is one of them.
TEST_F(HeaderLockFixture, IdleLockOfAnotherHandleOfTheEnvironmentIsReleased) {
  envA->burstMode.store(1);
  envA->inTransaction.store(1);
  envA->lockMode.store(9);  // no waiting: only the release can make room
  TestFile a(*envA, path, true);
  TestFile a2(*envA, path, true);
  ASSERT_TRUE(a.ok() && a2.ok());
  lockHeader(*a);
  unlockHeader(*a, false);
  ASSERT_NE(a->flags & kFileHeaderLocked, 0);
  EXPECT_EQ(asOperation(*a2, [&] { lockHeader(*a2); }), 0);
  EXPECT_NE(a2->flags & kFileHeaderLocked, 0);
  EXPECT_EQ(a->flags & kFileHeaderLocked, 0);
  unlockHeader(*a2, true);
  EXPECT_TRUE(headerIsFree());
  envA->inTransaction.store(0);
  envA->burstMode.store(0);
}

// Waits that could never end are not started: a region the file's own
// descriptor holds already (its flags say otherwise), and a header that
// another handle of the same environment keeps for the open transaction.
// Both fail at once with 38 although lockMode 1 would wait for another
// holder.
TEST_F(HeaderLockFixture, HoldersThatWaitingCannotMoveFailAtOnce) {
  {
    TestFile a(*envA, path);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(kvp::tryLockRegion(a->fd, kHeaderLockOffset, 1), kvp::LockResult::Locked);
    EXPECT_EQ(asOperation(*a, [&] { lockHeader(*a); }), kErrHeaderBusy);
    EXPECT_FALSE(holdsOperationLock(*a));
    EXPECT_EQ(a->flags & kFileHeaderLocked, 0);
    ASSERT_TRUE(kvp::unlockRegion(a->fd, kHeaderLockOffset, 1));
  }
  envA->inTransaction.store(1);
  TestFile a(*envA, path, true);
  TestFile a2(*envA, path, true);
  ASSERT_TRUE(a.ok() && a2.ok());
  lockHeader(*a);
  a->flags |= kFileChangedInTx;
  unlockHeader(*a, false);
  ASSERT_NE(a->flags & kFileHeaderLocked, 0);
  EXPECT_EQ(asOperation(*a2, [&] { lockHeader(*a2); }), kErrHeaderBusy);
  EXPECT_FALSE(holdsOperationLock(*a2));
  envA->inTransaction.store(0);
  a->flags &= ~kFileChangedInTx;
  lockHeader(*a);
  unlockHeader(*a, true);
  EXPECT_TRUE(headerIsFree());
}

TEST_F(HeaderLockFixture, CacheSurvivesUntilTheChangeCounterMoves) {
  TestFile a(*envA, path);
  TestFile b(*envB, path);
  ASSERT_TRUE(a.ok() && b.ok());
  lockHeader(*a);
  EXPECT_EQ(getBlock(*a, kBlock0, kBlockTypeKey).bytes[5], kvtest::rawBlockFill(0));
  unlockHeader(*a, false);

  // A change on disk that did not move the counter is not seen: the cache
  // is trusted while the counter stands still.
  ASSERT_TRUE(kvtest::writeBytes(path, kBlock0 + 5, {0xEE}));
  lockHeader(*a);
  EXPECT_EQ(getBlock(*a, kBlock0, kBlockTypeKey).bytes[5], kvtest::rawBlockFill(0));
  unlockHeader(*a, false);

  // Another handle writes the block: its unlock writes the header first.
  lockHeader(*b);
  BlockBuffer& bb = getBlock(*b, kBlock0, kBlockTypeKey);
  EXPECT_EQ(bb.bytes[5], 0xEE);
  bb.bytes[6] = 0x99;
  kv::markDirty(bb);
  b->duplicateCounter = 77;
  unlockHeader(*b, false);

  lockHeader(*a);
  BlockBuffer& ab = getBlock(*a, kBlock0, kBlockTypeKey);
  EXPECT_EQ(ab.bytes[5], 0xEE);
  EXPECT_EQ(ab.bytes[6], 0x99);
  EXPECT_EQ(a->duplicateCounter, 77u);  // the header copy was read again
  EXPECT_EQ(a->lastGeneration, envA->envGeneration.load());
  unlockHeader(*a, false);
}

TEST_F(HeaderLockFixture, FailedHeaderReadGivesTheLockBack) {
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  {
    kvp::OpenResult o = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
    ASSERT_NE(o.fd, 0);
    ASSERT_TRUE(kvp::setFileLength(o.fd, 100));
    kvp::closeFile(o.fd);
  }
  const uint8_t magic = a->header[0];
  EXPECT_EQ(asOperation(*a, [&] { lockHeader(*a); }), kErrRead);
  EXPECT_EQ(a->flags & kFileHeaderLocked, 0);
  EXPECT_FALSE(holdsOperationLock(*a));
  EXPECT_EQ(a->header[0], magic) << "a short read must not tear the header copy";
  EXPECT_TRUE(headerIsFree());
}

// A raise with the header locked unlocks it with force on the way out:
// dirty blocks reach the disk, both locks are free.
TEST_F(HeaderLockFixture, RaiseReleasesTheHeaderLockAndTheOperationLock) {
  TestFile a(*envA, path);
  ASSERT_TRUE(a.ok());
  const int32_t error = asOperation(*a, [&] {
    lockHeader(*a);
    BlockBuffer& blk = getBlock(*a, kBlock0, kBlockTypeKey);
    blk.bytes[9] = 0x42;
    kv::markDirty(blk);
    raise(kErrDuplicateKey);
  });
  EXPECT_EQ(error, kErrDuplicateKey);
  EXPECT_FALSE(holdsOperationLock(*a));
  EXPECT_EQ(a->flags & kFileHeaderLocked, 0);
  EXPECT_TRUE(headerIsFree());
  EXPECT_EQ(kvtest::readBytes(path, kBlock0 + 9, 1), std::vector<uint8_t>{0x42});
  // The operationLock is free for another thread of the environment.
  std::thread([&] {
    lockHeader(*a);
    unlockHeader(*a, false);
  }).join();
}

// Files that take no header lock of their own.
TEST_F(HeaderLockFixture, ExclusiveFilesAndViewsTakeNoHeaderLock) {
  const struct {
    const char* what;
    int32_t flags;
    int32_t view;
    int32_t flagsAfter;
  } cases[] = {
      {"exclusive", kFileExclusive, 0, kFileExclusive},
      {"changed in the transaction", kFileChangedInTx | kFileHeaderLocked, 0, kFileChangedInTx | kFileHeaderLocked},
      {"view", 0, 1, kFileHeaderLocked | kFileViewLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFile a(*envA, path);
    ASSERT_TRUE(a.ok());
    a->flags = c.flags;
    a->view = c.view;
    lockHeader(*a);
    EXPECT_TRUE(holdsOperationLock(*a));
    EXPECT_EQ(a->flags, c.flagsAfter);
    EXPECT_TRUE(headerIsFree());
    unlockHeader(*a, true);
    EXPECT_FALSE(holdsOperationLock(*a));
    EXPECT_EQ(a->flags, c.flagsAfter);
  }
}

}  // namespace
}  // namespace kv
