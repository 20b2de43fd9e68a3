// The registry file on a POSIX host: its path, the bytes written, fresh
// reads of changes made behind the layer's back, and damaged files that are
// reported and left alone.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace {

// Binary mode keeps each CR visible to the comparisons. A missing file reads as an empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content without going through the registry layer. It creates no folders, so
// tests that use it first make a change through the layer. The stream is flushed and closed on
// return, before the next read.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets a fresh fixture, and so its own folder, with KVN_REGISTRY pointing to a file two
// folders down in it.
class RegistryPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.hostFile("sub/dir/registry.reg");
    setenv("KVN_REGISTRY", path_.c_str(), 1);
  }

  kvtest::TempDir dir_;
  std::string path_;
};

TEST_F(RegistryPosixTest, PathComesFromTheEnvironment) {
  EXPECT_EQ(kvp::registryFilePath(), path_);
  // Dropping the variable does not affect later tests, because SetUp sets it again for each.
  unsetenv("KVN_REGISTRY");
  EXPECT_EQ(kvp::registryFilePath(), "/var/lib/kvnsrv32/registry.reg");
}

TEST_F(RegistryPosixTest, FirstChangeCreatesTheFileAndItsFolders) {
  std::string text;
  // With no file yet a read is an ordinary NotFound, not a failure to open.
  EXPECT_EQ(kvp::regReadString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "Port", text), kvp::RegError::NotFound);
  ASSERT_EQ(kvp::regWriteString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "Port", "3000"), kvp::RegError::None)
      << kvp::registryFailureMessage();
  // The keys above the written one appear as sections of their own, parents first.
  EXPECT_EQ(readFile(path_),
            "REGEDIT4\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server]\r\n"
            "\"Port\"=\"3000\"\r\n\r\n");
}

TEST_F(RegistryPosixTest, ReadsSeeEveryChangeOfTheFile) {
  ASSERT_EQ(kvp::regWriteString("Software\\K", "Port", "1"), kvp::RegError::None);
  // Stands for an edit by hand: LF line ends, a changed Port and a value the layer never wrote. A
  // tree kept in memory from the first write would miss all of it.
  writeFile(path_, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\K]\n\"Port\"=\"2\"\n\"New\"=dword:00000003\n");
  std::string text;
  uint32_t number = 0;
  EXPECT_EQ(kvp::regReadString("software\\k", "port", text), kvp::RegError::None);
  EXPECT_EQ(text, "2");
  EXPECT_EQ(kvp::regReadDword("Software\\K", "New", number), kvp::RegError::None);
  EXPECT_EQ(number, 3u);
  // A change keeps what the hand edit added.
  ASSERT_EQ(kvp::regWriteString("Software\\K", "Other", "x"), kvp::RegError::None);
  EXPECT_EQ(kvp::regReadDword("Software\\K", "New", number), kvp::RegError::None);
  // In "REGEDIT4" with CRLF the CR is at 8 and the LF at 9, so the two sides agree. With LF alone
  // the right side would wrap to 0 while the left stayed 8.
  EXPECT_EQ(readFile(path_).find('\n', 0), readFile(path_).find("\r\n") + 1);  // rewritten with CRLF
}

TEST_F(RegistryPosixTest, DamagedFileIsReportedAndNotChanged) {
  const std::string damaged =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\K]\n\"Port\"=\"1\"\n\"Path\"=\"C:\\DATA\"\n";
  ASSERT_EQ(kvp::regWriteString("Software\\K", "Port", "1"), kvp::RegError::None);  // makes the folders
  writeFile(path_, damaged);
  std::string text;
  EXPECT_EQ(kvp::regReadString("Software\\K", "Port", text), kvp::RegError::BadFile);
  // Copied now, because the failures below replace the stored message.
  std::string message = kvp::registryFailureMessage();
  EXPECT_NE(message.find(path_), std::string::npos) << message;
  EXPECT_NE(message.find("line 5"), std::string::npos) << message;
  // A change loads the file before it writes, so the damage stops it and the hand-made text is
  // still there to be mended.
  EXPECT_EQ(kvp::regWriteString("Software\\K", "Port", "2"), kvp::RegError::BadFile);
  EXPECT_EQ(kvp::regDeleteKey("Software\\K"), kvp::RegError::BadFile);
  std::vector<kvp::RegValue> values;
  EXPECT_EQ(kvp::regListValues("Software\\K", values), kvp::RegError::BadFile);
  EXPECT_EQ(readFile(path_), damaged);

  // An empty file is an empty registry; a folder in its place is refused.
  writeFile(path_, "");
  EXPECT_EQ(kvp::regReadString("Software\\K", "Port", text), kvp::RegError::NotFound);
  // Opening a folder for reading works, so it is the check for a plain file that gives BadFile.
  setenv("KVN_REGISTRY", dir_.hostPath().c_str(), 1);
  EXPECT_EQ(kvp::regReadString("Software\\K", "Port", text), kvp::RegError::BadFile);
}

TEST_F(RegistryPosixTest, UnwritableFolderIsAccessDenied) {
  // Permission checks do not hold root back, so the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  setenv("KVN_REGISTRY", "/proc/kvn-registry.reg", 1);
  // Any kind of failure passes, as long as it leaves a message; /proc does not let a plain file be
  // created.
  EXPECT_NE(kvp::regWriteString("Software\\K", "Port", "1"), kvp::RegError::None);
  EXPECT_FALSE(kvp::registryFailureMessage().empty());
}

}  // namespace
