#include "kvfile32/storage/header_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "platform/file_faults.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

struct HeaderWriteFixture : ::testing::Test {
  kvtest::TempDir dir;
  std::unique_ptr<Environment> env = kvtest::makeEnvironment();
  std::string path = dir.file("head.dat");

  void SetUp() override {
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey};
    raw.changeCounter = 0x000001FFu;  // the increment carries into the second byte
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }
  std::vector<uint8_t> disk() { return kvtest::readBytes(path, 0, 256); }
};

TEST_F(HeaderWriteFixture, WriteAdvancesTheCounterAndCarriesTheCheckOnlyWhenInForce) {
  const struct {
    const char* what;
    uint8_t fileFlagsA;    // as in force for the open file
    uint8_t headerFlagsA;  // as in the header copy
  } cases[] = {
      {"check in force", kFlagACounterCheck, kFlagACounterCheck},
      {"check switched off at open", 0, kFlagACounterCheck},
      {"no check", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    const uint32_t before = getLE32(f->header + kHdrChangeCounter);
    f->flagsA = c.fileFlagsA;
    f->header[kHdrFlagsA] = c.headerFlagsA;
    f->header[kHdrCounterCheck1] = 0x5A;  // stale values that must not survive
    f->header[kHdrCounterCheck2] = 0xA5;
    f->header[20] = 0x77;  // a byte of other programs, carried along
    f->duplicateCounter = 0x01020304u;
    f->flags |= kFileHeaderChanged;
    writeHeader(*f);
    EXPECT_EQ(f->flags & kFileHeaderChanged, 0);
    std::vector<uint8_t> h = disk();
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(getLE32(&h[kHdrChangeCounter]), before + 1);
    EXPECT_EQ(getBE32(&h[kHdrDuplicateCounter]), 0x01020304u);
    EXPECT_EQ(h[20], 0x77);
    if (c.fileFlagsA != 0) {
      EXPECT_NE(h[kHdrFlagsA] & kFlagACounterCheck, 0);
      EXPECT_EQ(h[kHdrCounterCheck1], h[36] ^ h[38]);
      EXPECT_EQ(h[kHdrCounterCheck2], h[37] ^ h[39]);
    } else {
      EXPECT_EQ(h[kHdrFlagsA] & kFlagACounterCheck, 0);
      EXPECT_EQ(h[kHdrCounterCheck1], 0);
      EXPECT_EQ(h[kHdrCounterCheck2], 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(f->header, f->header + 256), h);
  }
}

TEST_F(HeaderWriteFixture, TouchWritesOncePerLockPeriod) {
  kvtest::TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  const uint32_t start = kvtest::changeCounterOnDisk(path);
  touchHeader(*f);
  touchHeader(*f);
  EXPECT_EQ(kvtest::changeCounterOnDisk(path), start + 1);
  f->headerTouched = 0;  // what a new lock period does
  touchHeader(*f);
  EXPECT_EQ(kvtest::changeCounterOnDisk(path), start + 2);
}

TEST_F(HeaderWriteFixture, FailedWriteLeavesTheHeaderUntouched) {
  kvtest::TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  const uint32_t start = kvtest::changeCounterOnDisk(path);
  kvp::OpenResult readOnly = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  ASSERT_NE(readOnly.fd, 0);
  const int32_t writableFd = f->fd;
  f->fd = readOnly.fd;
  EXPECT_EQ(kvtest::raisedBy([&] { touchHeader(*f); }), kErrWrite);
  EXPECT_EQ(f->headerTouched, 0) << "the next write-back must try again";
  f->fd = writableFd;
  kvp::closeFile(readOnly.fd);
  touchHeader(*f);
  EXPECT_GT(kvtest::changeCounterOnDisk(path), start);
}

// An operation's header reaches the disk once when the copy is complete
// before the first block write-back (the common case: blocks are written at
// the unlock), and again only when it changes after that write-back. The
// counter moves in every case in which a block is written.
TEST_F(HeaderWriteFixture, UnlockWritesTheHeaderOnceUnlessItChangesAfterAWriteBack) {
  const struct {
    const char* what;
    bool changeBefore;    // the header copy changes before any write-back
    bool writeBackFirst;  // a block is written back in the middle (a full cache)
    bool changeAfter;     // the copy changes after that write-back
    uint32_t advance;     // counter steps on disk
  } cases[] = {
      {"changed, blocks written at the unlock", true, false, false, 1},
      {"unchanged, blocks written at the unlock", false, false, false, 1},
      {"changed before a write-back in the middle", true, true, false, 1},
      {"changed after a write-back in the middle", false, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey, kBlockTypeKey};
    kvp::removeFile(path);
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
    kvtest::TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    const uint32_t start = kvtest::changeCounterOnDisk(path);
    lockHeader(*f);
    if (c.changeBefore) {
      f->header[20] = 0x11;
      f->flags |= kFileHeaderChanged;
    }
    BlockBuffer& first = getBlock(*f, 512, kBlockTypeKey);
    first.bytes[6] = 0x61;
    markDirty(first);
    if (c.writeBackFirst) writeBack(first);
    if (c.changeAfter) {
      f->header[20] = 0x22;
      f->flags |= kFileHeaderChanged;
    }
    BlockBuffer& second = getBlock(*f, 512 + 1024, kBlockTypeKey);
    second.bytes[6] = 0x62;
    markDirty(second);
    unlockHeader(*f, false);
    EXPECT_EQ(kvtest::changeCounterOnDisk(path), start + c.advance);
    EXPECT_EQ(disk(), std::vector<uint8_t>(f->header, f->header + 256)) << "the final header is on disk";
    EXPECT_EQ(kvtest::readBytes(path, 512 + 6, 1)[0], 0x61);
    EXPECT_EQ(kvtest::readBytes(path, 512 + 1024 + 6, 1)[0], 0x62);
  }
}

// Stopping the unlock at each of its writes in turn (that write half done,
// nothing after it written, as when the process dies there): whenever a
// block on disk has changed, so has the change counter.
TEST_F(HeaderWriteFixture, NoBlockChangesOnDiskBeforeTheCounterMoves) {
  kvtest::RawKeyedFile raw;
  raw.types = {kBlockTypeKey, kBlockTypeKey};
  int32_t stops = 0;
  for (uint64_t nth = 1; nth < 20; ++nth) {
    SCOPED_TRACE(nth);
    kvp::removeFile(path);
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
    const std::vector<uint8_t> blocksBefore = kvtest::readBytes(path, 512, 2048);
    kvtest::TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    const uint32_t start = kvtest::changeCounterOnDisk(path);
    lockHeader(*f);
    f->header[20] = 0x33;
    f->flags |= kFileHeaderChanged;
    for (int32_t address : {512, 512 + 1024}) {
      BlockBuffer& b = getBlock(*f, address, kBlockTypeKey);
      b.bytes[100] = 0x7E;
      markDirty(b);
    }
    kvp::armFileFault(kvp::FaultKind::Write, nth, true);
    const int32_t raised = kvtest::raisedBy([&] { unlockHeader(*f, false); });
    const bool hit = kvp::fileCallCount(kvp::FaultKind::Write) >= nth;
    kvp::armFileFault(kvp::FaultKind::Write, 0, false);
    if (!hit) {
      EXPECT_EQ(raised, 0);
      break;
    }
    ++stops;
    if (kvtest::readBytes(path, 512, 2048) != blocksBefore) {
      EXPECT_NE(kvtest::changeCounterOnDisk(path), start) << "a block changed before the counter moved";
    }
  }
  EXPECT_GE(stops, 3) << "the header and both blocks are written";
}

}  // namespace
}  // namespace kv
