// Kept record locks and the header lock around transactions: KVK_UnlockRecord,
// KVK_ExtUnlock, and what the end of a transaction gives back. Every lock is
// looked at from another descriptor, which meets it as another process would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/write/transaction_test_support.h"

namespace {

using kvtest::headerLockFromElsewhere;
using kvtest::recordLockFromElsewhere;

constexpr int32_t kLength = 12;

class KeptLocks : public kvtest::TxFixture {
 protected:
  // Keeps record locks of `addresses` as reads and writes with flag 0x1000
  // do: each taken as the operation's lock, then moved into heldLocks.
  void keep(int32_t handle, const std::vector<int32_t>& addresses, int32_t length = kLength) {
    ASSERT_EQ(run(handle,
                  [&](OpenFile& f) {
                    for (int32_t a : addresses) {
                      f.flags |= kFileLockAsked;
                      ASSERT_EQ(kv::lockRecord(f, a, length), 0);
                      kv::keepRecordLock(f);
                    }
                  }),
              0);
  }

  void setPosition(int32_t handle, int32_t position) {
    ASSERT_EQ(run(handle, [&](OpenFile& f) { f.positionAddress = position; }), 0);
  }

  // Which of `addresses` another descriptor finds locked.
  std::vector<bool> lockedOf(const std::string& path, const std::vector<int32_t>& addresses,
                             int32_t length = kLength) {
    std::vector<bool> locked;
    for (int32_t a : addresses) locked.push_back(recordLockFromElsewhere(path, a, length) == kv::kErrBusy);
    return locked;
  }
};

TEST_F(KeptLocks, UnlockRecordReleasesOneAddressThePositionOrAll) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t handle = open(newEnv(), path);
  const std::vector<int32_t> a = {0x1000, 0x2000, 0x3000};
  keep(handle, a);
  EXPECT_EQ(lockedOf(path, a), (std::vector<bool>{true, true, true}));

  EXPECT_EQ(KVK_UnlockRecord(handle, 0x2000), 0);
  EXPECT_EQ(lockedOf(path, a), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(KVK_UnlockRecord(handle, 0x5000), 0) << "an address that is not kept changes nothing";
  EXPECT_EQ(lockedOf(path, a), (std::vector<bool>{true, false, true}));

  setPosition(handle, 0x3000);
  EXPECT_EQ(KVK_UnlockRecord(handle, 0), 0);
  EXPECT_EQ(lockedOf(path, a), (std::vector<bool>{true, false, false}));

  keep(handle, {0x2000});
  EXPECT_EQ(KVK_UnlockRecord(handle, -1), 0);
  EXPECT_EQ(lockedOf(path, a), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(headerLockFromElsewhere(path), 0) << "the header is unlocked again";

  for (int32_t bad : {0, -1, 0x12345}) {
    EXPECT_EQ(KVK_UnlockRecord(bad, -1), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
  }
}

// In an indexed file 0 names the current record by its file offset:
// 512 + position x record length.
TEST_F(KeptLocks, UnlockRecordOfTheCurrentRecordOfAnIndexedFile) {
  constexpr int32_t kRecord = 20;
  const std::string path = createIndexed(kRecord);
  const int32_t handle = open(newEnv(), path);
  const std::vector<int32_t> records = {512 + 2 * kRecord, 512 + 3 * kRecord};
  keep(handle, records, kRecord);
  setPosition(handle, 3);
  EXPECT_EQ(KVK_UnlockRecord(handle, 0), 0);
  EXPECT_EQ(lockedOf(path, records, kRecord), (std::vector<bool>{true, false}));
}

TEST_F(KeptLocks, TwentyOneLocksUseASecondChunkThatReleasingAllFrees) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t handle = open(newEnv(), path);
  std::vector<int32_t> a;
  for (int32_t i = 0; i < 21; ++i) a.push_back(0x1000 + 0x100 * i);
  keep(handle, a);
  ASSERT_NE(fileOf(handle).heldLocks.next, nullptr);
  EXPECT_EQ(fileOf(handle).heldLocks.next->count, 1);
  EXPECT_EQ(KVK_UnlockRecord(handle, -1), 0);
  EXPECT_EQ(fileOf(handle).heldLocks.next, nullptr);
  EXPECT_EQ(fileOf(handle).heldLocks.count, 0);
  EXPECT_EQ(lockedOf(path, {a.front(), a.back()}), (std::vector<bool>{false, false}));
}

TEST_F(KeptLocks, EveryKeptLockGoesAtTheEndOfTheTransaction) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string path = create(kvtest::txLayout(true));
    const int32_t env = newEnv();
    const int32_t changed = open(env, path);
    const int32_t read = open(env, create(kvtest::txLayout(false)));
    ASSERT_EQ(KVK_BeginTX(env), 0);
    ASSERT_EQ(write(changed, [](OpenFile&) {}), 0);
    keep(changed, {0x1000, 0x2000});
    keep(read, {0x1000});
    ASSERT_EQ(commit ? KVK_CommitTX(env) : KVK_RollbackTX(env), 0);
    EXPECT_EQ(lockedOf(path, {0x1000, 0x2000}), (std::vector<bool>{false, false}));
    EXPECT_EQ(fileOf(changed).heldLocks.count, 0);
    EXPECT_EQ(fileOf(read).heldLocks.count, 0);
  }
}

// The header lock that burst mode keeps across the operations of a
// transaction: KVK_ExtUnlock gives it back only with force, a file changed
// in the transaction keeps it even then, and the end of the transaction
// gives back both.
TEST_F(KeptLocks, ExtUnlockAndTheHeaderLocksATransactionKeeps) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t env = newEnv();
  const int32_t handle = open(env, path);
  // Burst mode switched on after the open: no flusher runs, so nothing but
  // the calls below gives the lock back.
  ASSERT_EQ(KVK_BurstMode(env, 1), 0);
  const auto noop = [](OpenFile&) {};
  ASSERT_EQ(run(handle, noop), 0);
  ASSERT_EQ(headerLockFromElsewhere(path), 0) << "outside a transaction every operation gives it back";

  ASSERT_EQ(KVK_BeginTX(env), 0);
  ASSERT_EQ(run(handle, noop), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy);
  EXPECT_EQ(KVK_ExtUnlock(handle, 0), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy) << "kept without force";
  EXPECT_EQ(KVK_ExtUnlock(handle, 1), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), 0);

  ASSERT_EQ(run(handle, noop), 0);
  ASSERT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy);
  ASSERT_EQ(KVK_CommitTX(env), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), 0) << "a lock kept only for reads goes with the transaction too";

  ASSERT_EQ(KVK_BeginTX(env), 0);
  ASSERT_EQ(write(handle, noop), 0);
  EXPECT_EQ(KVK_ExtUnlock(handle, 1), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy) << "a changed file keeps it until the end";
  ASSERT_EQ(KVK_RollbackTX(env), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), 0);

  EXPECT_EQ(KVK_ExtUnlock(0x12345, 1), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
}

}  // namespace
