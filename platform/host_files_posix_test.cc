// Host files on a POSIX host: a drive's root lists no "." and "..", and
// Windows paths with drive letters and any letter case reach host files.
#include "platform/host_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

std::vector<std::string> search(const std::string& pattern) {
  std::vector<std::string> names;
  kvp::HostFindEntry entry;
  kvp::HostSearch* found = kvp::hostFindFirst(pattern, entry);
  if (found == nullptr) return names;
  names.push_back(entry.name);
  while (kvp::hostFindNext(found, entry)) names.push_back(entry.name);
  kvp::hostFindClose(found);
  return names;
}

TEST(HostFilesPosixTest, DriveRootsAndDriveLetters) {
  kvtest::TempDir dir;
  std::filesystem::create_directory(dir.hostFile("Data"));
  std::ofstream(dir.hostFile("Data/KVN.INI"), std::ios::binary) << "[S]\nK=v\n";
  std::ofstream(dir.hostFile("b.dat"), std::ios::binary) << "x";
  std::ofstream(dir.hostFile("a.dat"), std::ios::binary) << "x";
  const char* saved = std::getenv("KVFILE32_DRIVES");
  std::string savedText = saved ? saved : "";
  setenv("KVFILE32_DRIVES", ("Q=" + dir.hostPath()).c_str(), 1);

  // The root of Q: lists its entries only, sorted as Windows lists them.
  EXPECT_EQ(search("Q:\\*"), (std::vector<std::string>{"a.dat", "b.dat", "Data"}));
  EXPECT_EQ(search("q:\\DATA\\*"), (std::vector<std::string>{".", "..", "KVN.INI"}));
  EXPECT_EQ(search("Q:\\data\\kvn.ini"), (std::vector<std::string>{"KVN.INI"}));
  uint16_t mode = 0;
  EXPECT_EQ(kvp::hostStat("Q:\\DATA\\kvn.ini", mode), 0);
  EXPECT_EQ(mode, 0x81B6);
  EXPECT_EQ(kvp::hostStat("Q:\\", mode), 0);
  EXPECT_EQ(mode, 0x41FF);
  EXPECT_NE(kvp::hostStat("P:\\DATA", mode), 0);  // a drive that is not configured
  char result[16];
  EXPECT_EQ(kvp::readProfileString("s", "k", "", result, sizeof result, "Q:\\Data\\kvn.ini"), 1u);
  EXPECT_STREQ(result, "v");

  if (saved) {
    setenv("KVFILE32_DRIVES", savedText.c_str(), 1);
  } else {
    unsetenv("KVFILE32_DRIVES");
  }
}

}  // namespace
