// Record locks that reads take and keep, and reads meeting other
// environments and another process (lock_peer_main.cc in storage/).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/keys/read_test_files.h"
#include "testing/peer_process.h"

namespace kvtest {
namespace {

int32_t seek(int32_t handle, const std::string& key) {
  return KVK_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1);
}

// Reads the record with `key` (mode 1 after a seek); the error number, or 0.
int32_t readKey(int32_t handle, const std::string& key, int32_t flags = 0) {
  if (seek(handle, key) != 0) return -KVK_geterrno();
  const Read r = readAt(handle, 1 | flags);
  return r.result < 0 ? r.error : 0;
}

class ReadLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<RecordFixture>(dir_.file("locks.dat"), dataBlockLayout());
    ASSERT_TRUE(fixture_->ok());
    fixture_->addRecord("A", "alpha");
    fixture_->addRecord("B", "bravo");
    FixtureRecord m;
    m.key = bytesOf("M");
    m.data = bytesOf("many pieces of one record");
    m.pieces = 3;
    fixture_->addRecord(m);
    fixture_->finish();
    // The other side locks every record it reads and gives up at once.
    other_.mode(3, 4);
  }

  TempDir dir_;
  std::unique_ptr<RecordFixture> fixture_;
  EnvironmentScope mine_;
  EnvironmentScope other_;
};

TEST_F(ReadLocks, AKeptLockIsBusyForAnotherEnvironmentUntilReleased) {
  OpenHandle h(fixture_->path(), mine_);
  OpenHandle o(fixture_->path(), other_);
  EXPECT_EQ(readKey(h, "A", 0x1000), 0);
  EXPECT_EQ(readKey(o, "A"), 23);
  EXPECT_EQ(readKey(o, "B"), 0);
  EXPECT_EQ(readKey(h, "M", 0x1000), 0);
  EXPECT_EQ(readKey(o, "M"), 23);
  // 0x2000 gives back every kept lock before the read.
  EXPECT_EQ(readKey(h, "B", 0x2000), 0);
  EXPECT_EQ(readKey(o, "A"), 0);
  EXPECT_EQ(readKey(o, "M"), 0);
  // Closing gives them back too.
  EXPECT_EQ(readKey(h, "A", 0x1000), 0);
  EXPECT_EQ(readKey(o, "A"), 23);
  ASSERT_EQ(KVK_close(h), 0);
  EXPECT_EQ(readKey(o, "A"), 0);
}

TEST_F(ReadLocks, OrdinaryReadsKeepNoLock) {
  OpenHandle h(fixture_->path(), mine_);
  OpenHandle o(fixture_->path(), other_);
  // Lock mode 1: no record lock unless asked for.
  EXPECT_EQ(readKey(h, "A"), 0);
  EXPECT_EQ(readKey(o, "A"), 0);
  // Lock mode 4: every read locks, and gives the lock back when it ends,
  // also the lock a record in pieces holds while its pieces are read.
  mine_.mode(3, 4);
  EXPECT_EQ(readKey(h, "M"), 0);
  EXPECT_EQ(readKey(o, "M"), 0);
  EXPECT_EQ(readAt(h, 1, -1).result, 4 + 25);
  EXPECT_EQ(readKey(o, "M"), 0);
  // Two handles of one environment share what one of them keeps.
  OpenHandle h2(fixture_->path(), mine_);
  EXPECT_EQ(readKey(h, "B", 0x1000), 0);
  EXPECT_EQ(readKey(h2, "B"), 0);
}

TEST_F(ReadLocks, ThreadsOfTwoEnvironmentsReadSideBySide) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const int32_t env = KVK_AllocEnv();
      const int32_t handle = KVK_OpenExt(env, fixture_->path().c_str(), nullptr, 0, 0);
      for (int i = 0; i < 200 && handle > 0; ++i) {
        if (seek(handle, "") != -1) ++failures[t];
        for (const char* key : {"A", "B", "M"}) {
          const Read r = readAt(handle, 2);
          if (r.result < 0 || keyOf(r.bytes) != key) ++failures[t];
        }
        if (readAt(handle, 2).error != 4) ++failures[t];
      }
      if (handle <= 0) ++failures[t];
      KVK_DeAllocEnv(env);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Another process.

TEST_F(ReadLocks, ARecordLockedByAnotherProcess) {
  OpenHandle h(fixture_->path(), mine_);
  const int32_t a = fixture_->placement(0).address;
  PeerProcess peer(dir_, "lock_peer", {"record", fixture_->path(), std::to_string(a), "1"});
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(readKey(h, "A"), 0) << "lock mode 1 takes no lock";
  EXPECT_EQ(readKey(h, "B", 0x1000), 0);
  mine_.mode(3, 4 | 1);
  EXPECT_EQ(readKey(h, "A", 0x1000), 23);
  mine_.mode(3, 4);
  EXPECT_EQ(readKey(h, "A"), 23);
  EXPECT_EQ(peer.release(), 0);
  EXPECT_EQ(readKey(h, "A"), 0);
}

TEST_F(ReadLocks, AChangeByAnotherProcessIsSeenByTheNextRead) {
  OpenHandle h(fixture_->path(), mine_);
  ASSERT_EQ(seek(h, "A"), 0);
  ASSERT_EQ(readAt(h, 1).bytes, asRead("A", "alpha"));
  // The peer changes the first data byte of B in its (cached) block and
  // moves the change counter.
  const int32_t b = fixture_->placement(1).address;
  const std::vector<uint8_t> block = fixture_->readBlock(b & ~0xFF);
  const int32_t slot = b & 0xFF;
  const int32_t o = (block[6 + 2 * slot] << 8) | block[6 + 2 * slot + 1];
  const int32_t dataByte = 6 + o + 1 + 4 + 2;
  PeerProcess peer(dir_, "lock_peer",
                   {"write", fixture_->path(), std::to_string(b & ~0xFF), std::to_string(dataByte), "66"},
                   PeerEnd::ByItself);
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(peer.release(), 0);
  // The unlocked try works on the stale cache, its check fails, and the
  // read is done again under the header lock from the same position.
  EXPECT_EQ(readAt(h, 2).bytes, asRead("B", "Bravo"));
  EXPECT_EQ(readAt(h, 3).bytes, asRead("A", "alpha"));
}

}  // namespace
}  // namespace kvtest
