#include "kvfile32/storage/header_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/storage_test_files.h"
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

}  // namespace
}  // namespace kv
