// Paths as every host gives them: directory search, short forms and the
// current directory, all in the library's (Windows) form.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// Runs the path functions against a real temporary folder and expects only what holds on either
// host. The fixture creates one file and one folder, remembers the current directory and moves
// into the new folder, so a test can name entries in full through dir_ or by bare relative names.
// Because each host may spell a directory differently, directories are compared through this
// helper, which drops trailing separators and folds case on its own copies: "C:\Tmp\" equals
// "c:\tmp".
bool sameIgnoringCase(std::string a, std::string b) {
  for (std::string* s : {&a, &b}) {
    while (!s->empty() && (s->back() == '\\' || s->back() == '/')) s->pop_back();
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return a == b;
}

// A folder holding the file "Data.Dat" and the folder "SubDir", made the
// current directory for the test.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvp::OpenResult created = kvp::createFileExclusive(dir_.file("Data.Dat"), kvp::Share::DenyNone);
    ASSERT_NE(created.fd, 0);
    ASSERT_EQ(kvp::writeAt(created.fd, 0, "data", 4), 4);
    kvp::closeFile(created.fd);
    ASSERT_TRUE(std::filesystem::create_directory(dir_.hostFile("SubDir")));
    // Saved before the change below, in the form setCurrentDirectory takes back. An empty result
    // means failure and would leave TearDown nothing to return to.
    saved_ = kvp::currentDirectory();
    ASSERT_FALSE(saved_.empty());
    ASSERT_TRUE(kvp::setCurrentDirectory(dir_.path()));
  }

  // Leaves the folder before it is removed.
  void TearDown() override { kvp::setCurrentDirectory(saved_); }

  kvtest::TempDir dir_;
  std::string saved_;
};

struct EntryCase {
  const char* name;
  bool found;
  // This and isDirectory are compared only when `found` is true.
  const char* longName;
  bool isDirectory;
};

TEST_F(PathTest, FindsDirectoryEntriesWithoutRegardToCase) {
  const EntryCase cases[] = {
      {"Data.Dat", true, "Data.Dat", false},  {"data.dat", true, "Data.Dat", false},
      {"DATA.DAT", true, "Data.Dat", false},  {"subdir", true, "SubDir", true},
      {"missing.dat", false, "", false},      {"*.dat", false, "", false},
      {"Data.Da?", false, "", false},         {"", false, "", false},
      {"SubDir\\Data.Dat", false, "", false}, {"SubDir/Data.Dat", false, "", false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvp::DirEntry entry;
    // An assertion rather than an expectation, because the fields checked below are meaningful
    // only after a successful search.
    ASSERT_EQ(kvp::findDirEntry(dir_.path(), c.name, entry), c.found);
    if (!c.found) continue;
    EXPECT_EQ(entry.longName, c.longName);
    EXPECT_EQ(entry.isDirectory, c.isDirectory);
  }
  kvp::DirEntry entry;
  EXPECT_FALSE(kvp::findDirEntry(dir_.file("nowhere"), "Data.Dat", entry));
}

TEST_F(PathTest, ShortFormOfAnExistingPath) {
  std::string shortForm;
  ASSERT_TRUE(kvp::shortPathName(dir_.file("Data.Dat"), shortForm));
  // Whatever the host's short names look like, the short form names the
  // same file.
  kvp::OpenResult opened = kvp::openFile(shortForm, kvp::Access::Read, kvp::Share::DenyNone);
  ASSERT_NE(opened.fd, 0) << shortForm;
  char text[4];
  EXPECT_EQ(kvp::readAt(opened.fd, 0, text, 4), 4);
  kvp::closeFile(opened.fd);

  // The capacity counts the terminator.
  std::string exact;
  EXPECT_TRUE(kvp::shortPathName(dir_.file("Data.Dat"), exact, shortForm.size() + 1));
  EXPECT_EQ(exact, shortForm);
  std::string untouched = "unchanged";
  // One less than the exact fit: a short form of 20 characters needs a capacity of 21, so 20 is
  // refused.
  EXPECT_FALSE(kvp::shortPathName(dir_.file("Data.Dat"), untouched, shortForm.size()));
  EXPECT_FALSE(kvp::shortPathName(dir_.file("Data.Dat"), untouched, 0));
  EXPECT_FALSE(kvp::shortPathName(dir_.file("missing.dat"), untouched));
  EXPECT_FALSE(kvp::shortPathName(dir_.file("nowhere\\Data.Dat"), untouched));
  EXPECT_FALSE(kvp::shortPathName("", untouched));
  // The output is assigned only after every check has passed, so none of the failed calls above
  // may have changed it.
  EXPECT_EQ(untouched, "unchanged");
}

TEST_F(PathTest, CurrentDirectoryRoundTrip) {
  // SetUp made the temporary folder current.
  EXPECT_TRUE(sameIgnoringCase(kvp::currentDirectory(), dir_.path()))
      << kvp::currentDirectory() << " vs " << dir_.path();

  // Relative names are taken from it.
  EXPECT_TRUE(kvp::fileExists("Data.Dat"));
  // On POSIX "SubDir" and ".." cancel out in the text before any lookup, leaving plain "Data.Dat".
  kvp::OpenResult opened = kvp::openFile("SubDir\\..\\Data.Dat", kvp::Access::Read, kvp::Share::DenyNone);
  EXPECT_NE(opened.fd, 0);
  kvp::closeFile(opened.fd);

  ASSERT_TRUE(kvp::setCurrentDirectory("SubDir"));
  EXPECT_TRUE(sameIgnoringCase(kvp::currentDirectory(), dir_.path() + "\\SubDir"));
  EXPECT_TRUE(kvp::fileExists("..\\Data.Dat"));

  // A refused change must leave the current directory where it was, which the last check confirms.
  EXPECT_FALSE(kvp::setCurrentDirectory(dir_.file("nowhere")));
  EXPECT_FALSE(kvp::setCurrentDirectory(""));
  EXPECT_TRUE(sameIgnoringCase(kvp::currentDirectory(), dir_.path() + "\\SubDir"));
}

TEST_F(PathTest, HostFormRoundTrip) {
  EXPECT_EQ(kvp::toHostPath(kvp::fromHostPath(dir_.hostPath())), dir_.hostPath());
  // The library form and the host form of one file must meet in the same string, letter case
  // included.
  EXPECT_EQ(kvp::toHostPath(dir_.file("Data.Dat")), dir_.hostFile("Data.Dat"));
}

}  // namespace
