// The mapping of a file's first bytes: it follows writes made through other
// descriptors, refuses what it cannot map, and leaves the file usable.
#include "platform/mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/file_faults.h"
#include "testing/temp_dir.h"

namespace {

using kvp::Access;
using kvp::Share;

constexpr uint32_t kHead = 256;

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data.dat");
    kvp::OpenResult created = kvp::createFileExclusive(path_, Share::DenyNone);
    ASSERT_NE(created.fd, 0);
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(kvp::writeAt(created.fd, 0, bytes.data(), 1000), 1000);
    ASSERT_TRUE(kvp::closeFile(created.fd));
    reader_ = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone).fd;
    writer_ = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone).fd;
    ASSERT_NE(reader_, 0);
    ASSERT_NE(writer_, 0);
  }
  void TearDown() override {
    kvp::unmapFileStart(mapping_);
    if (reader_ != 0) kvp::closeFile(reader_);
    if (writer_ != 0) kvp::closeFile(writer_);
  }

  // Maps the reader's first 256 bytes; false (the test is skipped) where
  // the file system of the temporary folder keeps no coherent mapping.
  bool mapReader() {
    if (!kvp::mappingCoherent(reader_, path_)) return false;
    mapping_ = kvp::mapFileStart(reader_, path_, kHead);
    return mapping_ != nullptr;
  }

  std::vector<uint8_t> copied(uint32_t length = kHead) {
    std::vector<uint8_t> out(length, 0xEE);
    EXPECT_EQ(kvp::copyFileStart(mapping_, out.data(), length), static_cast<int64_t>(length));
    return out;
  }

  kvtest::TempDir dir_;
  std::string path_;
  kvp::FileDesc reader_ = 0;
  kvp::FileDesc writer_ = 0;
  kvp::FileStartMapping* mapping_ = nullptr;
};

TEST_F(MappingTest, CopiesFollowWritesThroughAnotherDescriptorAtOnce) {
  if (!kvp::mappingCoherent(reader_, path_)) GTEST_SKIP() << "no coherent mapping on this file system";
  ASSERT_TRUE(mapReader());
  std::vector<uint8_t> before(kHead);
  ASSERT_EQ(kvp::readAt(reader_, 0, before.data(), kHead), kHead);
  EXPECT_EQ(copied(), before);
  for (uint32_t round = 1; round <= 50; ++round) {
    const uint8_t counter[4] = {static_cast<uint8_t>(round), 0x11, 0x22, static_cast<uint8_t>(round ^ 0xFF)};
    ASSERT_EQ(kvp::writeAt(writer_, 36, counter, 4), 4);
    const std::vector<uint8_t> now = copied();
    ASSERT_EQ(std::memcmp(now.data() + 36, counter, 4), 0) << "round " << round;
    EXPECT_EQ(now[35], before[35]);
    EXPECT_EQ(now[40], before[40]);
  }
  // A shorter copy takes the leading bytes only.
  std::vector<uint8_t> four(8, 0xEE);
  EXPECT_EQ(kvp::copyFileStart(mapping_, four.data(), 4), 4);
  EXPECT_EQ(std::memcmp(four.data(), before.data(), 4), 0);
  EXPECT_EQ(four[4], 0xEE);
}

TEST_F(MappingTest, RefusesWhatItCannotMapAndCopiesNoMoreThanMapped) {
  EXPECT_EQ(kvp::mapFileStart(reader_, path_, 0), nullptr);
  EXPECT_EQ(kvp::mapFileStart(reader_, path_, kvp::kMaxFileStartMapping + 1), nullptr);
  EXPECT_EQ(kvp::mapFileStart(reader_, path_, 1001), nullptr) << "longer than the file";
  EXPECT_EQ(kvp::mapFileStart(0, path_, kHead), nullptr);
  EXPECT_EQ(kvp::mapFileStart(9999, path_, kHead), nullptr);
  EXPECT_FALSE(kvp::mappingCoherent(9999, path_));
  uint8_t buffer[kHead + 1];
  EXPECT_EQ(kvp::copyFileStart(nullptr, buffer, kHead), -1);
  kvp::unmapFileStart(nullptr);
  if (!mapReader()) GTEST_SKIP() << "no coherent mapping on this file system";
  EXPECT_EQ(kvp::copyFileStart(mapping_, buffer, kHead + 1), -1);
  // A copy counts as a read for injected faults.
  kvp::armFileFault(kvp::FaultKind::Read, 1, false);
  EXPECT_EQ(kvp::copyFileStart(mapping_, buffer, kHead), -1);
  EXPECT_EQ(kvp::copyFileStart(mapping_, buffer, kHead), kHead);
  kvp::armFileFault(kvp::FaultKind::Read, 0, false);
}

// The file stays usable as ever while mapped: it can be grown and cut back
// (not below the mapped bytes, as the journal's rollback does), other
// openers come and go, and it can be removed once unmapped and closed.
TEST_F(MappingTest, MappedFileCanBeCutBackGrownReopenedAndRemoved) {
  if (!mapReader()) GTEST_SKIP() << "no coherent mapping on this file system";
  ASSERT_TRUE(kvp::setFileLength(writer_, 8192));
  EXPECT_EQ(kvp::fileLength(reader_), 8192);
  ASSERT_TRUE(kvp::setFileLength(writer_, kHead)) << "cutting back to the mapped bytes";
  EXPECT_EQ(kvp::fileLength(reader_), kHead);
  const uint8_t mark = 0x5A;
  ASSERT_EQ(kvp::writeAt(writer_, 255, &mark, 1), 1);
  EXPECT_EQ(copied()[255], mark);
  ASSERT_TRUE(kvp::setFileLength(reader_, 600)) << "through the mapped descriptor itself";
  kvp::OpenResult third = kvp::openFile(path_, Access::Read, Share::DenyNone);
  EXPECT_NE(third.fd, 0);
  if (third.fd != 0) EXPECT_TRUE(kvp::closeFile(third.fd));
  EXPECT_EQ(kvp::openFile(path_, Access::Read, Share::DenyReadWrite).error, kvp::FileError::SharingViolation);

  kvp::unmapFileStart(mapping_);
  mapping_ = nullptr;
  ASSERT_TRUE(kvp::closeFile(reader_));
  ASSERT_TRUE(kvp::closeFile(writer_));
  reader_ = writer_ = 0;
  EXPECT_TRUE(kvp::removeFile(path_));
  EXPECT_FALSE(kvp::fileExists(path_));
}

}  // namespace
