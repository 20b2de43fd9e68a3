// The mapping of a file's first bytes on POSIX: a file cut to nothing by
// another opener makes a copy come back empty instead of ending the process.
#include "platform/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

TEST(MappingPosix, FileCutToNothingGivesAnEmptyCopyAndRecoversWhenItGrowsAgain) {
  kvtest::TempDir dir;
  const std::string path = dir.file("cut.dat");
  kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  ASSERT_NE(created.fd, 0);
  std::vector<uint8_t> bytes(512, 0x42);
  ASSERT_EQ(kvp::writeAt(created.fd, 0, bytes.data(), 512), 512);
  if (!kvp::mappingCoherent(created.fd, path)) {
    kvp::closeFile(created.fd);
    GTEST_SKIP() << "no coherent mapping on this file system";
  }
  kvp::FileStartMapping* mapping = kvp::mapFileStart(created.fd, path, 256);
  ASSERT_NE(mapping, nullptr);
  std::vector<uint8_t> out(256, 0);
  EXPECT_EQ(kvp::copyFileStart(mapping, out.data(), 256), 256);
  EXPECT_EQ(out[100], 0x42);

  ASSERT_TRUE(kvp::setFileLength(created.fd, 0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kvp::copyFileStart(mapping, out.data(), 256), 0) << "try " << i;

  ASSERT_EQ(kvp::writeAt(created.fd, 0, bytes.data(), 300), 300);
  out.assign(256, 0);
  EXPECT_EQ(kvp::copyFileStart(mapping, out.data(), 256), 256);
  EXPECT_EQ(out[255], 0x42);
  kvp::unmapFileStart(mapping);
  EXPECT_TRUE(kvp::closeFile(created.fd));
}

}  // namespace
