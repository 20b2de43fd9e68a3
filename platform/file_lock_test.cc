// Byte-range locks: owned by the descriptor, conflicting between descriptors
// of one process and between processes, released by unlock, close and the
// end of a process, at any offset whatever the file's length.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/lock_holder.h"
#include "testing/temp_dir.h"

namespace {

using kvp::Access;
using kvp::LockResult;
using kvp::Share;

constexpr uint64_t kHeaderLock = 0x80000100u;

// A 3-byte file (the locks lie far beyond its end) and two descriptors of it
// opened for reading and writing.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("tiny.dat");
    kvp::OpenResult created = kvp::createFileExclusive(path_, Share::DenyNone);
    ASSERT_NE(created.fd, 0);
    ASSERT_EQ(kvp::writeAt(created.fd, 0, "abc", 3), 3);
    ASSERT_TRUE(kvp::closeFile(created.fd));
    a_ = open(Access::ReadWrite);
    b_ = open(Access::ReadWrite);
    ASSERT_NE(a_, 0);
    ASSERT_NE(b_, 0);
  }

  void TearDown() override {
    kvp::closeFile(a_);
    kvp::closeFile(b_);
  }

  kvp::FileDesc open(Access access) { return kvp::openFile(path_, access, Share::DenyNone).fd; }

  kvtest::TempDir dir_;
  std::string path_;
  kvp::FileDesc a_ = 0;
  kvp::FileDesc b_ = 0;
};

struct ConflictCase {
  const char* what;
  uint64_t heldOffset, heldLength;
  uint64_t triedOffset, triedLength;
  LockResult expected;
};

TEST_F(FileLockTest, TwoDescriptorsOfOneProcessConflict) {
  const ConflictCase cases[] = {
      {"same header byte", kHeaderLock, 1, kHeaderLock, 1, LockResult::Busy},
      {"the next byte", kHeaderLock, 1, kHeaderLock + 1, 1, LockResult::Locked},
      {"the byte before", kHeaderLock, 1, kHeaderLock - 1, 1, LockResult::Locked},
      {"overlap at the end", 0x80000000u, 0x200, 0x800001FFu, 4, LockResult::Busy},
      {"overlap at the start", kHeaderLock, 16, kHeaderLock - 8, 16, LockResult::Busy},
      {"inside a larger region", 0x80010000u, 0x1000, 0x80010800u, 1, LockResult::Busy},
      {"last bytes below 4 GiB", 0xFFFFFFF0u, 16, 0xFFFFFFFFu, 1, LockResult::Busy},
      {"above 4 GiB, same low word", 0x100000100ull, 1, 0x100u, 1, LockResult::Locked},
      {"above 4 GiB, same offset", 0x100000100ull, 1, 0x100000100ull, 1, LockResult::Busy},
      {"a region longer than 4 GiB", 0x80000000u, 0x100000010ull, 0x180000000ull, 1, LockResult::Busy},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(kvp::tryLockRegion(a_, c.heldOffset, c.heldLength), LockResult::Locked);
    EXPECT_EQ(kvp::tryLockRegion(b_, c.triedOffset, c.triedLength), c.expected);
    if (c.expected == LockResult::Locked) {
      EXPECT_TRUE(kvp::unlockRegion(b_, c.triedOffset, c.triedLength));
    }
    ASSERT_TRUE(kvp::unlockRegion(a_, c.heldOffset, c.heldLength));
    // Unlocked, the region is free for the other descriptor.
    ASSERT_EQ(kvp::tryLockRegion(b_, c.triedOffset, c.triedLength), LockResult::Locked);
    ASSERT_TRUE(kvp::unlockRegion(b_, c.triedOffset, c.triedLength));
  }
}

TEST_F(FileLockTest, ADescriptorDoesNotStackLocksOnItself) {
  ASSERT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Locked);
  // A second request of the same holder is told apart from another holder:
  // waiting for it could never end.
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::HeldHere);
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock - 4, 8), LockResult::HeldHere);
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock, 1), LockResult::Busy);
  ASSERT_EQ(kvp::tryLockRegion(a_, kHeaderLock + 1, 4), LockResult::Locked);
  // Releasing one region leaves the adjacent one locked.
  ASSERT_TRUE(kvp::unlockRegion(a_, kHeaderLock, 1));
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock + 2, 1), LockResult::Busy);
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock, 1), LockResult::Locked);
}

TEST_F(FileLockTest, UnlockNeedsTheRegionThisDescriptorLocked) {
  EXPECT_FALSE(kvp::unlockRegion(a_, kHeaderLock, 1));  // never locked
  ASSERT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 8), LockResult::Locked);
  EXPECT_FALSE(kvp::unlockRegion(b_, kHeaderLock, 8));  // another descriptor's lock
  EXPECT_FALSE(kvp::unlockRegion(a_, kHeaderLock, 4));  // not the region as locked
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock, 1), LockResult::Busy);
  EXPECT_TRUE(kvp::unlockRegion(a_, kHeaderLock, 8));
  EXPECT_FALSE(kvp::unlockRegion(a_, kHeaderLock, 8));  // already released
}

TEST_F(FileLockTest, EmptyOrOverflowingRegionsAreErrors) {
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 0), LockResult::Error);
  EXPECT_EQ(kvp::tryLockRegion(a_, UINT64_MAX, 1), LockResult::Error);
  EXPECT_EQ(kvp::tryLockRegion(a_, 1, UINT64_MAX), LockResult::Error);
}

TEST_F(FileLockTest, CloseReleasesTheDescriptorsLocks) {
  ASSERT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Locked);
  ASSERT_EQ(kvp::tryLockRegion(a_, 0x80001000u, 64), LockResult::Locked);
  kvp::FileDesc other = open(Access::Read);
  ASSERT_NE(other, 0);
  // Closing some other descriptor of the file keeps a's locks (classic
  // fcntl locks would be gone now).
  ASSERT_TRUE(kvp::closeFile(other));
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock, 1), LockResult::Busy);

  ASSERT_TRUE(kvp::closeFile(a_));
  a_ = 0;
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock, 1), LockResult::Locked);
  EXPECT_EQ(kvp::tryLockRegion(b_, 0x80001000u, 64), LockResult::Locked);
}

TEST_F(FileLockTest, ReadOnlyDescriptorLocksAgainstWriters) {
  kvp::FileDesc reader = open(Access::Read);
  ASSERT_NE(reader, 0);
  ASSERT_EQ(kvp::tryLockRegion(reader, kHeaderLock, 1), LockResult::Locked);
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Busy);
  ASSERT_EQ(kvp::tryLockRegion(a_, 0x80000200u, 4), LockResult::Locked);
  EXPECT_EQ(kvp::tryLockRegion(reader, 0x80000200u, 4), LockResult::Busy);
  EXPECT_EQ(kvp::tryLockRegion(reader, kHeaderLock, 1), LockResult::HeldHere);
  EXPECT_TRUE(kvp::unlockRegion(reader, kHeaderLock, 1));
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Locked);
  kvp::closeFile(reader);
}

TEST_F(FileLockTest, LockHeldByAnotherProcess) {
  kvtest::LockHolder holder(dir_, "lock", path_, {std::to_string(kHeaderLock), "1"});
  ASSERT_EQ(holder.status(), "1");
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Busy);
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock - 8, 16), LockResult::Busy);
  EXPECT_EQ(kvp::tryLockRegion(b_, kHeaderLock + 1, 1), LockResult::Locked);

  // The helper ends without unlocking: its lock goes with the process.
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Locked);
}

TEST_F(FileLockTest, AnotherProcessFindsOurLockBusy) {
  ASSERT_EQ(kvp::tryLockRegion(a_, kHeaderLock, 1), LockResult::Locked);
  {
    kvtest::LockHolder refused(dir_, "lock", path_, {std::to_string(kHeaderLock), "1"});
    EXPECT_EQ(refused.status(), "0 busy");
  }
  ASSERT_TRUE(kvp::unlockRegion(a_, kHeaderLock, 1));
  kvtest::LockHolder granted(dir_, "lock", path_, {std::to_string(kHeaderLock), "1"});
  EXPECT_EQ(granted.status(), "1");
}

}  // namespace
