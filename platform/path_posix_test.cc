// Windows paths on a POSIX host: drive roots from KVFILE32_DRIVES, both
// separators, case-insensitive components, host paths, and the current
// directory in Windows form.
#include "platform/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// Under a temporary root R: R/c/Data/File.Dat, R/c/Data/Sub/ and R/d/x.dat,
// with drive C at R/c and drive D at R/d. The environment and the current
// directory are put back afterwards.
class PosixPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.hostPath();
    std::filesystem::create_directories(root_ + "/c/Data/Sub");
    std::filesystem::create_directories(root_ + "/d");
    std::ofstream(root_ + "/c/Data/File.Dat") << "file";
    std::ofstream(root_ + "/d/x.dat") << "x";
    const char* drives = getenv("KVFILE32_DRIVES");
    hadDrives_ = drives != nullptr;
    if (hadDrives_) savedDrives_ = drives;
    setDrives("C=" + root_ + "/c;D=" + root_ + "/d");
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    savedCwd_ = cwd;
    free(cwd);
  }

  void TearDown() override {
    if (hadDrives_) {
      setenv("KVFILE32_DRIVES", savedDrives_.c_str(), 1);
    } else {
      unsetenv("KVFILE32_DRIVES");
    }
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
  }

  static void setDrives(const std::string& list) { setenv("KVFILE32_DRIVES", list.c_str(), 1); }

  kvtest::TempDir dir_;
  std::string root_;
  bool hadDrives_ = false;
  std::string savedDrives_;
  std::string savedCwd_;
};

struct MappingCase {
  const char* windowsPath;
  const char* hostBelowRoot;  // nullptr: no host path
};

TEST_F(PosixPathTest, WindowsPathsMapToHostPaths) {
  const MappingCase cases[] = {
      {"C:\\Data\\File.Dat", "/c/Data/File.Dat"},
      {"c:/data/file.dat", "/c/Data/File.Dat"},
      {"C:\\DATA/fILE.dAT", "/c/Data/File.Dat"},
      {"C:\\\\Data\\\\File.Dat", "/c/Data/File.Dat"},
      {"C:\\DATA\\SUB\\New.dat", "/c/Data/Sub/New.dat"},  // a new file keeps its spelling
      {"C:\\Data\\Nope\\Deeper.dat", "/c/Data/Nope/Deeper.dat"},
      {"C:\\Data\\.\\Sub\\..\\file.dat", "/c/Data/File.Dat"},
      {"C:\\..\\..\\d\\x.dat", "/c/d/x.dat"},  // never above the drive's root
      {"C:", "/c"},
      {"C:\\", "/c"},
      {"C:data\\file.dat", "/c/Data/File.Dat"},
      {"d:\\X.DAT", "/d/x.dat"},
      {"Q:\\anything", nullptr},  // a drive that is not mapped
      {"\\\\server\\share\\x.dat", nullptr},
      {"", nullptr},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.windowsPath);
    EXPECT_EQ(kvp::toHostPath(c.windowsPath), c.hostBelowRoot ? root_ + c.hostBelowRoot : std::string());
  }
}

TEST_F(PosixPathTest, HostPathsAndDriveZ) {
  // A path that starts with '/' is a host path; its components are still
  // matched without regard to case.
  EXPECT_EQ(kvp::toHostPath(root_ + "/C/DATA/file.dat"), root_ + "/c/Data/File.Dat");
  // Drive Z is the host's root unless configured.
  std::string belowRoot = root_.substr(1);
  EXPECT_EQ(kvp::toHostPath("Z:\\" + belowRoot + "\\c\\data"), root_ + "/c/Data");
  setDrives("Z=" + root_ + "/d");
  EXPECT_EQ(kvp::toHostPath("z:\\x.dat"), root_ + "/d/x.dat");
}

TEST_F(PosixPathTest, DriveListSyntax) {
  setDrives(" c = /srv/a/ , D=/srv//b;bad;E=relative;FF=/x;G;=/y;h=/srv/h");
  EXPECT_EQ(kvp::toHostPath("C:\\f"), "/srv/a/f");
  EXPECT_EQ(kvp::toHostPath("D:\\f"), "/srv/b/f");
  EXPECT_EQ(kvp::toHostPath("H:\\f"), "/srv/h/f");
  for (const char* unmapped : {"E:\\f", "F:\\f", "G:\\f", "B:\\f"}) {
    EXPECT_EQ(kvp::toHostPath(unmapped), "") << unmapped;
  }
  EXPECT_EQ(kvp::toHostPath("Z:\\f"), "/f");
}

struct ReverseCase {
  const char* hostBelowRoot;
  const char* windowsPath;
};

TEST_F(PosixPathTest, HostPathsInWindowsForm) {
  // Nested roots: the longest root that contains the path names the drive.
  setDrives("C=" + root_ + ";D=" + root_ + "/d/");
  const ReverseCase cases[] = {
      {"/d/x.dat", "D:\\x.dat"}, {"/d", "D:\\"},       {"/dx", "C:\\dx"},
      {"/c/Data", "C:\\c\\Data"}, {"", "C:\\"},         {"/c/./Data/../Data//Sub", "C:\\c\\Data\\Sub"},
  };
  for (const ReverseCase& c : cases) {
    SCOPED_TRACE(c.hostBelowRoot);
    EXPECT_EQ(kvp::fromHostPath(root_ + c.hostBelowRoot), c.windowsPath);
  }
  EXPECT_EQ(kvp::fromHostPath("/etc/hosts"), "Z:\\etc\\hosts");
  EXPECT_EQ(kvp::fromHostPath("/"), "Z:\\");
  ASSERT_EQ(chdir((root_ + "/d").c_str()), 0);
  EXPECT_EQ(kvp::fromHostPath("x.dat"), "D:\\x.dat");

  // With Z moved away from "/", a folder outside every root has no name.
  setDrives("Z=" + root_ + "/d");
  EXPECT_EQ(kvp::fromHostPath("/etc/hosts"), "");
}

TEST_F(PosixPathTest, CurrentDirectoryIsGivenInWindowsForm) {
  ASSERT_EQ(chdir((root_ + "/c/Data/Sub").c_str()), 0);
  EXPECT_EQ(kvp::currentDirectory(), "C:\\Data\\Sub");
  // A name with one backslash starts at the root of the current drive.
  EXPECT_EQ(kvp::toHostPath("\\data\\FILE.DAT"), root_ + "/c/Data/File.Dat");
  // Relative names start at the current directory.
  EXPECT_EQ(kvp::toHostPath("..\\file.dat"), "../File.Dat");

  ASSERT_TRUE(kvp::setCurrentDirectory("c:\\"));
  EXPECT_EQ(kvp::currentDirectory(), "C:\\");
  ASSERT_TRUE(kvp::setCurrentDirectory("DATA"));
  EXPECT_EQ(kvp::currentDirectory(), "C:\\Data");
  EXPECT_EQ(kvp::toHostPath("sub\\..\\File.dat"), "File.Dat");

  ASSERT_TRUE(kvp::setCurrentDirectory("/"));
  EXPECT_EQ(kvp::currentDirectory(), "Z:\\");
}

TEST_F(PosixPathTest, ShortFormIsTheStoredLongForm) {
  std::string shortForm;
  ASSERT_TRUE(kvp::shortPathName("c:\\data\\file.dat", shortForm));
  EXPECT_EQ(shortForm, "C:\\Data\\File.Dat");
  ASSERT_TRUE(kvp::shortPathName("c:\\DATA\\sub", shortForm));
  EXPECT_EQ(shortForm, "C:\\Data\\Sub");
  EXPECT_FALSE(kvp::shortPathName("C:\\Data\\Sub\\New.dat", shortForm));

  kvp::DirEntry entry;
  ASSERT_TRUE(kvp::findDirEntry("C:\\DATA", "FILE.DAT", entry));
  EXPECT_EQ(entry.longName, "File.Dat");
  EXPECT_EQ(entry.shortName, "");
  EXPECT_FALSE(entry.isDirectory);
}

TEST_F(PosixPathTest, FilesOpenThroughTheMapping) {
  kvp::OpenResult opened = kvp::openFile("c:\\DATA\\file.DAT", kvp::Access::ReadWrite, kvp::Share::DenyNone);
  ASSERT_NE(opened.fd, 0);
  char text[4];
  EXPECT_EQ(kvp::readAt(opened.fd, 0, text, 4), 4);
  EXPECT_EQ(std::string(text, 4), "file");
  kvp::closeFile(opened.fd);

  kvp::OpenResult created = kvp::createFileExclusive("C:\\data\\SUB\\New.Dat", kvp::Share::DenyNone);
  ASSERT_NE(created.fd, 0);
  kvp::closeFile(created.fd);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/c/Data/Sub/New.Dat"));
  EXPECT_TRUE(kvp::fileExists("c:\\data\\sub\\new.dat"));
  EXPECT_TRUE(kvp::removeFile("C:\\DATA\\SUB\\NEW.DAT"));
  EXPECT_EQ(kvp::openFile("Q:\\x.dat", kvp::Access::Read, kvp::Share::DenyNone).error, kvp::FileError::NotFound);
}

}  // namespace
