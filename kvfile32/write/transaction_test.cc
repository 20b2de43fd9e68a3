// Begin, commit and rollback on real files: what reaches the disk and when,
// the cache growth, files closed during a transaction, the teardown of an
// environment with a transaction open, and what a second process sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/storage/cache_budget.h"
#include "kvfile32/storage/durability.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/write/transaction_test_support.h"
#include "platform/process.h"

namespace {

using kvtest::txDiskBE32;
using kvtest::diskByte;
using kvtest::headerLockFromElsewhere;
using kvtest::readBytes;

OpenFile* const kNoFile = reinterpret_cast<OpenFile*>(static_cast<intptr_t>(-1));

enum class End { Commit, Rollback };

const char* name(End end) { return end == End::Commit ? "commit" : "rollback"; }

int32_t finish(End end, int32_t env) { return end == End::Commit ? KVK_CommitTX(env) : KVK_RollbackTX(env); }

class Transaction : public kvtest::TxFixture {
 protected:
  // What a second process sees of the file (tx_peer probe).
  std::string seenByAnotherProcess(const std::string& path, int32_t lockMode, int32_t address, int32_t offset) {
    const std::string out = dir_.file("probe" + std::to_string(++probes_));
    kvp::Process peer = kvp::startProcess(
        kvtest::helperProgram("tx_peer"),
        {"probe", path, std::to_string(lockMode), std::to_string(address), std::to_string(offset), out});
    if (peer.handle == 0) return "not started";
    kvp::waitProcess(peer);
    const std::vector<uint8_t> text = readBytes(out, 0, 64);
    return std::string(text.begin(), text.end());
  }

  int32_t probes_ = 0;
};

TEST_F(Transaction, BeginTwiceIsRefusedWith36AndAnEndWithoutBeginWith37) {
  const int32_t env = newEnv();
  kv::Environment* e = kv::findEnvironment(env);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KVK_BeginTX(env), 0);
  EXPECT_EQ(KVK_BeginTX(env), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrTransactionOpen);
  EXPECT_EQ(e->inTransaction.load(), 1) << "the open transaction stays open";
  EXPECT_EQ(KVK_CommitTX(env), 0);
  EXPECT_EQ(KVK_CommitTX(env), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrNoTransaction);
  EXPECT_EQ(KVK_RollbackTX(env), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrNoTransaction);

  // 0 names the thread's current environment, the one allocated last.
  EXPECT_EQ(KVK_BeginTX(0), 0);
  EXPECT_EQ(e->inTransaction.load(), 1);
  EXPECT_EQ(KVK_RollbackTX(0), 0);
  EXPECT_EQ(e->inTransaction.load(), 0);

  for (int32_t unknown : {-1, 0x7654321}) {
    EXPECT_EQ(KVK_BeginTX(unknown), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
    EXPECT_EQ(KVK_CommitTX(unknown), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
  }
}

TEST_F(Transaction, FileHandleFormsActOnTheEnvironmentOfTheFile) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t owner = newEnv();
  const int32_t handle = open(owner, path);
  const int32_t other = newEnv();  // now the thread's current environment
  kv::Environment* ownerEnv = kv::findEnvironment(owner);
  kv::Environment* otherEnv = kv::findEnvironment(other);

  EXPECT_EQ(KVK_BeginTX_fh(handle), 0);
  EXPECT_EQ(ownerEnv->inTransaction.load(), 1);
  EXPECT_EQ(otherEnv->inTransaction.load(), 0);
  EXPECT_EQ(KVK_BeginTX_fh(handle), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrTransactionOpen);
  EXPECT_EQ(KVK_CommitTX_fh(handle), 0);
  EXPECT_EQ(ownerEnv->inTransaction.load(), 0);
  EXPECT_EQ(KVK_RollbackTX_fh(handle), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrNoTransaction);

  const int32_t closed = open(other, path);
  ASSERT_EQ(KVK_close(closed), 0);
  for (int32_t bad : {0, -1, 0x12345, closed}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KVK_BeginTX_fh(bad), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
    EXPECT_EQ(KVK_CommitTX_fh(bad), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
    EXPECT_EQ(KVK_RollbackTX_fh(bad), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
  }
  EXPECT_EQ(ownerEnv->inTransaction.load(), 0);
  EXPECT_EQ(otherEnv->inTransaction.load(), 0) << "no transaction opened anywhere";
}

// A change made through the cache: a new key block, the record count and a
// key root in the header, and (with data blocks) the block's map entry.
TEST_F(Transaction, CachedChangeReachesTheDiskAtCommitAndNothingOfItRemainsAfterRollback) {
  struct Case {
    bool dataBlocks;
    End end;
    bool noted;  // noted at the start (as writes do), or only marked at the end
  };
  std::vector<Case> cases;
  for (bool noted : {true, false}) {
    for (bool dataBlocks : {true, false}) {
      for (End end : {End::Commit, End::Rollback}) cases.push_back(Case{dataBlocks, end, noted});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.dataBlocks ? "data blocks, " : "no data blocks, ") << name(c.end)
                                    << (c.noted ? ", noted at the start" : ", marked at the end only"));
    const std::string path = create(kvtest::txLayout(c.dataBlocks));
    const int32_t env = newEnv();
    const int32_t handle = open(env, path);
    const std::vector<uint8_t> headerBefore = readBytes(path, 0, 256);
    const int32_t endBefore = txDiskBE32(path, kv::kHdrEndAddress);
    const int32_t counterBefore = kvtest::diskCounter(path);

    ASSERT_EQ(KVK_BeginTX(env), 0);
    const int32_t block = insertLike(handle, 0xA5, c.noted);
    ASSERT_NE(block, 0);
    EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy) << "the changed file keeps its header lock";
    EXPECT_EQ(readBytes(path, 0, 256), headerBefore) << "nothing of the header is written before the end";
    EXPECT_NE(diskByte(path, static_cast<uint64_t>(block) + 6), 0xA5);

    ASSERT_EQ(finish(c.end, env), 0);
    EXPECT_EQ(headerLockFromElsewhere(path), 0) << "released at the end";
    OpenFile& f = fileOf(handle);
    EXPECT_EQ(f.flags & (kFileChangedInTx | kFileHeaderLocked), 0);
    if (c.end == End::Commit) {
      EXPECT_EQ(diskByte(path, static_cast<uint64_t>(block)), kv::kBlockTypeKey);
      EXPECT_EQ(diskByte(path, static_cast<uint64_t>(block) + 6), 0xA5);
      EXPECT_EQ(txDiskBE32(path, kv::kHdrRecordCount), 1);
      EXPECT_EQ(txDiskBE32(path, kv::kHdrKeyRoot), block);
      EXPECT_GT(txDiskBE32(path, kv::kHdrEndAddress), endBefore);
      EXPECT_EQ(diskByte(path, kv::kHdrFlagsB) & kv::kFlagBCommitWriting, 0);
      EXPECT_EQ(kvtest::diskCounter(path), counterBefore + 2) << "written with the flag, then without";
      if (c.dataBlocks) {
        EXPECT_EQ(diskByte(path, 512 + 6 + 1), kv::kBlockTypeKey) << "map entry of the new block";
      }
      EXPECT_EQ(f.recordCount, 1);
    } else {
      EXPECT_EQ(readBytes(path, 0, 256), headerBefore);
      EXPECT_NE(diskByte(path, static_cast<uint64_t>(block) + 6), 0xA5);
      if (c.dataBlocks) {
        EXPECT_EQ(diskByte(path, 512 + 6 + 1), 0);
      }
      EXPECT_EQ(f.recordCount, 0);
      EXPECT_EQ(kv::getBE32s(f.header + kv::kHdrEndAddress), endBefore);
      EXPECT_EQ(f.positionAddress, 0);
      EXPECT_EQ(f.positionBlock, 0);
      EXPECT_EQ(f.positionIndex, 0);
      if (c.dataBlocks) {
        EXPECT_EQ(run(handle, [](OpenFile& file) { EXPECT_EQ(kv::getBlock(file, 512, kv::kBlockTypeMap).bytes[7], 0); }), 0)
            << "read afresh, the map does not know the block";
      }
      // The space the rolled-back block took is the file's again.
      EXPECT_EQ(insertLike(handle, 0x5A), block);
      EXPECT_EQ(diskByte(path, static_cast<uint64_t>(block) + 6), 0x5A);
    }
  }
}

TEST_F(Transaction, CacheGrowthIsGivenBackAtTheEnd) {
  // No memory budget: the cache holds its minimum outside transactions.
  const kv::CacheLimitOverride minimumOnly(0, kv::kNoCacheLimit);
  for (End end : {End::Commit, End::Rollback}) {
    SCOPED_TRACE(name(end));
    const std::string path = create(kvtest::txLayout(true));
    const int32_t env = newEnv();
    const int32_t handle = open(env, path);
    const int32_t slots = fileOf(handle).cacheSlots;

    ASSERT_EQ(KVK_BeginTX(env), 0);
    std::vector<int32_t> blocks;
    for (int32_t i = 0; i < slots + 4; ++i) blocks.push_back(insertLike(handle, static_cast<uint8_t>(i + 1)));
    EXPECT_GT(cacheLength(fileOf(handle)), slots) << "dirty blocks stay in memory";
    EXPECT_GT(fileOf(handle).cacheExtra, 0);

    ASSERT_EQ(finish(end, env), 0);
    EXPECT_EQ(cacheLength(fileOf(handle)), slots);
    EXPECT_EQ(fileOf(handle).cacheExtra, 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const int32_t fill = diskByte(path, static_cast<uint64_t>(blocks[i]) + 6);
      if (end == End::Commit) {
        EXPECT_EQ(fill, static_cast<int32_t>(i + 1)) << "block " << blocks[i];
      } else {
        EXPECT_NE(fill, static_cast<int32_t>(i + 1)) << "block " << blocks[i];
      }
    }
  }
}

// A commit that cannot write a block leaves the commit-in-progress flag on
// disk: it was written before the first block and is cleared only after the
// last one. The file is released all the same, and its next commit clears
// the flag.
TEST_F(Transaction, InterruptedCommitLeavesTheInProgressFlagOnDisk) {
  // Without the journal; with it the commit is undone (journal_test.cc).
  const kv::DurabilityOverride none(kv::Durability::None);
  const std::string path = create(kvtest::txLayout(false));
  const int32_t env = newEnv();
  const int32_t handle = open(env, path);
  ASSERT_EQ(KVK_BeginTX(env), 0);
  const int32_t first = insertLike(handle, 0x11);
  const int32_t second = insertLike(handle, 0x22);
  // The second block's own address no longer matches: its write-back fails.
  ASSERT_EQ(write(handle,
                  [&](OpenFile& f) {
                    kv::BlockBuffer* b = kv::cachedBlock(f, second);
                    if (b != nullptr) kv::putBE32(b->bytes + 1, static_cast<uint32_t>(second + 1));
                  }),
            0);

  EXPECT_EQ(KVK_CommitTX(env), -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrWrite);
  EXPECT_NE(diskByte(path, kv::kHdrFlagsB) & kv::kFlagBCommitWriting, 0);
  EXPECT_EQ(diskByte(path, static_cast<uint64_t>(first) + 6), 0x11) << "written before the failure, in cache order";
  EXPECT_NE(diskByte(path, static_cast<uint64_t>(second) + 6), 0x22);
  EXPECT_EQ(kv::findEnvironment(env)->inTransaction.load(), 0);
  EXPECT_EQ(headerLockFromElsewhere(path), 0);
  for (const kv::BlockBuffer* b = fileOf(handle).cache; b != nullptr; b = b->next) EXPECT_EQ(b->dirty, 0);
  EXPECT_EQ(cacheLength(fileOf(handle)), fileOf(handle).cacheSlots);

  ASSERT_EQ(KVK_BeginTX(env), 0);
  const int32_t third = insertLike(handle, 0x33);
  ASSERT_EQ(KVK_CommitTX(env), 0);
  EXPECT_EQ(diskByte(path, kv::kHdrFlagsB) & kv::kFlagBCommitWriting, 0);
  EXPECT_EQ(diskByte(path, static_cast<uint64_t>(third) + 6), 0x33);
}

TEST_F(Transaction, FileClosedDuringTheTransactionIsClosedForRealAtItsEnd) {
  constexpr uint64_t kChanged = 512 + 1000;  // a byte of the first block map
  for (End end : {End::Commit, End::Rollback}) {
    SCOPED_TRACE(name(end));
    const std::string path = create(kvtest::txLayout(true));
    const int32_t env = newEnv();
    const int32_t handle = open(env, path);
    kv::Environment* e = kv::findEnvironment(env);
    ASSERT_EQ(KVK_BeginTX(env), 0);
    ASSERT_EQ(write(handle,
                    [](OpenFile& f) {
                      kv::BlockBuffer& map = kv::getBlock(f, 512, kv::kBlockTypeMap);
                      map.bytes[kChanged - 512] = 0x77;
                      kv::markDirty(map);
                    }),
              0);

    EXPECT_EQ(KVK_close(handle), 0);
    EXPECT_EQ(KVK_deffh(handle), kNoFile);
    EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
    EXPECT_NE(e->openFiles, nullptr) << "still listed until the transaction ends";
    // Its changed blocks are only in the cache: no other process may lock
    // (and so read or change) the file before the transaction ends.
    EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy);
    EXPECT_EQ(diskByte(path, kChanged), 0);

    ASSERT_EQ(finish(end, env), 0);
    EXPECT_EQ(e->openFiles, nullptr);
    EXPECT_EQ(diskByte(path, kChanged), end == End::Commit ? 0x77 : 0);
    EXPECT_EQ(headerLockFromElsewhere(path), 0);
    // Nothing of the file stays open: an exclusive open succeeds.
    const int32_t again = open(newEnv(), path, kv::kOpenExclusive);
    EXPECT_EQ(KVK_close(again), 0);
  }
}

TEST_F(Transaction, FreeingTheEnvironmentRollsBackAndClosesEveryFile) {
  const std::string changed = create(kvtest::txLayout(true));
  const std::string closed = create(kvtest::txLayout(false));
  const int32_t env = KVK_AllocEnv();
  ASSERT_GT(env, 0);
  const int32_t a = open(env, changed);
  const int32_t b = open(env, closed);
  // The file head and the first block map; the file may grow physically
  // (blocks are appended at once), but nothing behind its end counts.
  const std::vector<uint8_t> changedBefore = readBytes(changed, 0, 1536);
  const std::vector<uint8_t> closedBefore = readBytes(closed, 0, 512);

  ASSERT_EQ(KVK_BeginTX(env), 0);
  insertLike(a, 0x44);
  insertLike(b, 0x45);
  ASSERT_EQ(KVK_close(b), 0);
  KVK_DeAllocEnv(env);

  EXPECT_EQ(readBytes(changed, 0, 1536), changedBefore);
  // The closed file kept its changes in memory until the end: nothing of
  // them ever reached its head.
  EXPECT_EQ(readBytes(closed, 0, 512), closedBefore);
  EXPECT_EQ(KVK_deffh(a), kNoFile);
  EXPECT_EQ(KVK_geterrno(), kv::kErrBadHandle);
  const int32_t other = newEnv();
  for (const std::string& path : {changed, closed}) {
    EXPECT_EQ(headerLockFromElsewhere(path), 0) << path;
    const int32_t again = open(other, path, kv::kOpenExclusive);
    EXPECT_EQ(KVK_close(again), 0) << path;
  }
}

// Commit takes the environment's operationLock: an operation in progress on
// another thread finishes first, inside the transaction, and its change is
// committed with the rest.
TEST_F(Transaction, CommitWaitsForAnOperationInProgressOnAnotherThread) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t env = newEnv();
  const int32_t handle = open(env, path);
  ASSERT_EQ(KVK_BeginTX(env), 0);
  std::atomic<bool> inside{false};
  std::atomic<bool> letGo{false};
  std::atomic<int32_t> block{0};
  std::thread operation([&] {
    EXPECT_EQ(write(handle,
                    [&](OpenFile& f) {
                      kv::BlockBuffer& b = kv::allocateBlock(f, kv::kBlockTypeKey);
                      b.bytes[6] = 0x6E;
                      kv::markDirty(b);
                      block = b.address;
                      inside = true;
                      while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }),
              0);
  });
  while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> committed{false};
  std::thread commit([&] {
    EXPECT_EQ(KVK_CommitTX(env), 0);
    committed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(committed.load()) << "the commit did not wait for the operation";
  letGo = true;
  operation.join();
  commit.join();
  EXPECT_EQ(diskByte(path, static_cast<uint64_t>(block.load()) + 6), 0x6E);
  EXPECT_EQ(headerLockFromElsewhere(path), 0);
}

// Another process cannot lock the file while the transaction keeps it, and
// once it can, it finds the committed change, or none after a rollback.
TEST_F(Transaction, AnotherProcessSeesTheCommittedChangeAndNotTheRolledBackOne) {
  for (End end : {End::Commit, End::Rollback}) {
    SCOPED_TRACE(name(end));
    const std::string path = create(kvtest::txLayout(true));
    const int32_t env = newEnv();
    const int32_t handle = open(env, path);
    const int32_t endBefore = txDiskBE32(path, kv::kHdrEndAddress);
    ASSERT_EQ(KVK_BeginTX(env), 0);
    const int32_t block = insertLike(handle, 0xA5);
    EXPECT_EQ(seenByAnotherProcess(path, 9, block, 6), "error 38");

    ASSERT_EQ(finish(end, env), 0);
    const std::string seen = seenByAnotherProcess(path, 1, block, 6);
    if (end == End::Commit) {
      EXPECT_EQ(seen, "ok 1 " + std::to_string(txDiskBE32(path, kv::kHdrEndAddress)) + " 165");
    } else {
      EXPECT_EQ(seen, "ok 0 " + std::to_string(endBefore) + " -1");
    }
  }
}

// A segment file that the transaction created goes with the rollback, so
// that the file can grow into that segment again later.
TEST_F(Transaction, SegmentFileCreatedInARolledBackTransactionIsRemoved) {
  const std::string path = create(kvtest::txLayout(true));
  const int32_t env = newEnv();
  ASSERT_EQ(KVK_set_max_mb(1), 0);  // one map group per segment
  const int32_t handle = open(env, path);
  const std::string segment1 = path + ".001";
  auto growIntoSegment1 = [&](OpenFile& f) {
    for (int32_t i = 0; i < 2000 && f.header[kv::kHdrLastSegment] == 0; ++i) kv::allocateBlock(f, kv::kBlockTypeKey);
    EXPECT_EQ(f.header[kv::kHdrLastSegment], 1);
  };

  ASSERT_EQ(KVK_BeginTX(env), 0);
  ASSERT_EQ(write(handle, growIntoSegment1), 0);
  EXPECT_TRUE(kvp::fileExists(segment1));
  ASSERT_EQ(KVK_RollbackTX(env), 0);
  EXPECT_FALSE(kvp::fileExists(segment1));
  EXPECT_EQ(diskByte(path, kv::kHdrLastSegment), 0);
  EXPECT_EQ(fileOf(handle).segFd[1], 0);

  ASSERT_EQ(write(handle, growIntoSegment1), 0) << "the segment can be created again";
  EXPECT_TRUE(kvp::fileExists(segment1));
  EXPECT_EQ(diskByte(path, kv::kHdrLastSegment), 1);
}

}  // namespace
