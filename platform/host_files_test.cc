// Host files on every host: directory searches with wildcards, file status
// mode bits and settings-file lookups as clients of the server see them.
#include "platform/host_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/path.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the same searches, status queries and settings lookups on every host and compares them with
// fixed answers. The fixture fills a temporary folder through host paths, while the calls under
// test get Windows-style paths, so the path layer is exercised as well. Searches go through a
// helper that collects all names and closes the search. Status and settings checks are tables of
// cases, each run in a loop that names the failing case.
void writeFile(const std::string& hostPath, const std::string& text) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every name a search for `pattern` gives, in order; empty when it found
// nothing.
std::vector<std::string> search(const std::string& pattern) {
  std::vector<std::string> names;
  kvp::HostFindEntry entry;
  kvp::HostSearch* found = kvp::hostFindFirst(pattern, entry);
  if (found == nullptr) return names;
  names.push_back(entry.name);
  while (kvp::hostFindNext(found, entry)) names.push_back(entry.name);
  EXPECT_FALSE(kvp::hostFindNext(found, entry));  // stays at the end
  kvp::hostFindClose(found);
  return names;
}

// Drops the order, which on Windows depends on the file system, so one expectation serves all
// hosts.
std::set<std::string> asSet(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// The test framework builds a new fixture for each test, so files that one test adds or changes in
// its folder do not reach the next.
class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mixed letter cases matter: "*.dat" has to find Alpha.DAT, and Setup.EXE checks that the
    // execute bit ignores case. The four bytes of "data" are the size expected later.
    for (const char* name : {"Alpha.DAT", "beta.dat", "gamma.txt", "noext", "Setup.EXE"}) {
      writeFile(dir_.hostFile(name), "data");
    }
    fs::create_directory(dir_.hostFile("Sub"));
  }

  std::string in(const std::string& name) const { return dir_.path() + "\\" + name; }

  kvtest::TempDir dir_;
};

TEST_F(HostFilesTest, SearchesMatchWildcardsWithoutRegardToCase) {
  std::vector<std::string> all = search(in("*"));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(asSet(all), (std::set<std::string>{".", "..", "Alpha.DAT", "beta.dat", "gamma.txt", "noext", "Setup.EXE",
                                               "Sub"}));
  // "*.*" has to include "noext" and "Sub", which have no dot.
  EXPECT_EQ(asSet(search(in("*.*"))), asSet(all));
  EXPECT_EQ(asSet(search(in("*.dat"))), (std::set<std::string>{"Alpha.DAT", "beta.dat"}));
  EXPECT_EQ(asSet(search(in("?ETA.*"))), (std::set<std::string>{"beta.dat"}));
  EXPECT_EQ(asSet(search(in("NOEXT.*"))), (std::set<std::string>{"noext"}));
  EXPECT_EQ(asSet(search(in("g?mma.t?t"))), (std::set<std::string>{"gamma.txt"}));
  // The result carries the spelling stored on disk, "Sub", not the one asked for.
  EXPECT_EQ(asSet(search(in("sub"))), (std::set<std::string>{"Sub"}));
  std::set<std::string> noDot = asSet(search(in("*.")));
  EXPECT_TRUE(noDot.count("noext") && noDot.count("Sub"));  // (Wine also lists names with a dot here)

  EXPECT_TRUE(search(in("zz*")).empty());
  EXPECT_TRUE(search(in("missing\\*")).empty());
  // With nothing after the last separator there is no name to match, so the folder itself is not
  // listed.
  EXPECT_TRUE(search(dir_.path() + "\\").empty());

  kvp::HostFindEntry entry;
  kvp::HostSearch* found = kvp::hostFindFirst(in("Sub"), entry);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(entry.isDirectory);
  kvp::hostFindClose(found);
  // The first search is closed before its pointer is reused; each successful hostFindFirst needs
  // its own hostFindClose.
  found = kvp::hostFindFirst(in("gamma.txt"), entry);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(entry.isDirectory);
  EXPECT_EQ(entry.size, 4u);
  kvp::hostFindClose(found);
  kvp::hostFindClose(nullptr);
  EXPECT_FALSE(kvp::hostFindNext(nullptr, entry));
}

TEST_F(HostFilesTest, StatGivesTheRuntimeModeBits) {
  writeFile(dir_.hostFile("locked.txt"), "x");
  // All three write bits go, which leaves 0x0100 and its copies 0x0020 and 0x0004: with the file
  // bit, 0x8124.
  fs::permissions(dir_.hostFile("locked.txt"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Folders carry all three permissions, 0x01C0 with copies 0x0038 and 0x0007, hence 0x41FF. The
  // failing paths include a trailing separator and a file used as a folder; both must read as
  // "does not exist".
  struct Case {
    std::string path;
    int result;
    uint16_t mode;
  } cases[] = {
      {dir_.path(), 0, 0x41FF},          {in("Sub"), 0, 0x41FF},     {in("SUB"), 0, 0x41FF},
      {in("gamma.txt"), 0, 0x81B6},      {in("Setup.EXE"), 0, 0x81FF}, {in("locked.txt"), 0, 0x8124},
      {in("Sub\\"), ENOENT, 0},         {in("missing.txt"), ENOENT, 0},    {in("missing\\x"), ENOENT, 0},  {in("gamma.txt\\x"), ENOENT, 0},
  };
  for (const Case& c : cases) {
    uint16_t mode = 0;
    // Cleared so that ENOENT left by an earlier case cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(kvp::hostStat(c.path, mode), c.result) << c.path;
    if (c.result == 0) {
      EXPECT_EQ(mode, c.mode) << c.path;
    } else {
      EXPECT_EQ(errno, c.result) << c.path;
    }
  }
  // Windows refuses to delete a read-only file, so the write permission is restored before the
  // test ends.
  fs::permissions(dir_.hostFile("locked.txt"), fs::perms::owner_write, fs::perm_options::add);
}

// The same settings file and questions on every host give the same answers.
TEST_F(HostFilesTest, ProfileStringsFollowTheWindowsRules) {
  // The text mixes both line endings and repeats a section in another letter case, where the first
  // one has to win. "; note" is left out of the key list, yet a lookup by that name finds it.
  writeFile(dir_.hostFile("kvn.ini"),
            "ignored=before any section\r\n"
            "[Paths]\r\n"
            "Data = C:\\KVN\\DATA  \r\n"
            "Quoted=\"  spaced  \"\r\n"
            "Single='x'\r\n"
            "Half=\"open\r\n"
            "Empty=\r\n"
            "; note=hidden\r\n"
            "bare line\r\n"
            "\r\n"
            "[Nokeys]\r\n"
            "[ Other ]\n"
            "key=other\n"
            "[paths]\n"
            "Data=second section\n");
  const std::string file = in("kvn.ini");
  // List counts include the zero after each name but not the final one: the section names take 6 +
  // 7 + 6 + 6 = 25. With size 8 the list is cut to 6 characters, "Paths" and its zero, followed by
  // two zeros.
  struct Case {
    const char* section;
    const char* key;
    const char* defaultText;
    uint32_t size;
    std::string expected;  // the bytes up to the count, plus those after it that matter
    uint32_t count;
  } cases[] = {
      {"Paths", "Data", "none", 100, "C:\\KVN\\DATA", 11},
      {"PATHS", "data", "none", 100, "C:\\KVN\\DATA", 11},
      {"Paths", "Quoted", "", 100, "  spaced  ", 10},
      {"Paths", "Single", "", 100, "x", 1},
      {"Paths", "Half", "", 100, "\"open", 5},
      {"Paths", "Empty", "none", 100, "", 0},
      {"Paths", "Missing", "fallback  ", 100, "fallback", 8},
      {"Missing", "Data", "fallback", 100, "fallback", 8},
      {" Other ", "key", "", 100, "other", 5},
      {"Paths", "Data", "", 5, std::string("C:\\K\0", 5), 4},
      {nullptr, nullptr, "", 100, std::string("Paths\0Nokeys\0Other\0paths\0\0", 26), 25},
      {"Paths", nullptr, "", 100, std::string("Data\0Quoted\0Single\0Half\0Empty\0\0", 31), 30},
      {nullptr, nullptr, "", 8, std::string("Paths\0\0", 7), 6},
      {"Missing", nullptr, "", 100, std::string("\0", 1), 0},
      {"Nokeys", nullptr, "dflt ", 100, "dflt ", 5},
      {"Paths", "; note", "", 100, "hidden", 6},
      {"Paths", "bare line", "none", 100, "none", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(none)") + "/" + (c.key ? c.key : "(none)"));
    // Filled with '#', so a zero found after the call must have been written by it.
    std::vector<char> result(c.size + 4, '#');
    uint32_t count = kvp::readProfileString(c.section, c.key, c.defaultText, result.data(), c.size, file);
    EXPECT_EQ(count, c.count);
    std::string got(result.data(), c.expected.size());
    EXPECT_EQ(got, c.expected);
    // Equal sizes mean the expected text leaves out the terminator, which is then checked here.
    // The longer expectations already contain it.
    if (c.expected.size() == c.count) {
      EXPECT_EQ(result[c.count], '\0');
    }
  }
  // A missing file gives the default text; its lists are empty.
  char result[32];
  EXPECT_EQ(kvp::readProfileString("Paths", "Data", "dflt", result, sizeof result, in("none.ini")), 4u);
  EXPECT_STREQ(result, "dflt");
  EXPECT_EQ(kvp::readProfileString(nullptr, nullptr, "", result, sizeof result, in("none.ini")), 0u);
}

TEST_F(HostFilesTest, BareSettingsFileNameIsLookedUpInTheProfileFolder) {
#ifndef _WIN32
  // Has to precede the calls below, because profileFolder reads the environment each time.
  setenv("KVN_PROFILE_DIR", dir_.path().c_str(), 1);
#endif
  std::string folder = kvp::profileFolder();
  ASSERT_FALSE(folder.empty());
  // On Windows the file lands in the Windows folder, shared by the whole machine, so its name has
  // to differ from any real settings file.
  std::string name = "kvntest" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF) + ".ini";
  std::string host = kvp::toHostPath(folder + "\\" + name);
  writeFile(host, "[S]\nK=found\n");
  char result[32];
  // Only the bare name is passed, so the value can be found only through the profile folder.
  EXPECT_EQ(kvp::readProfileString("S", "K", "", result, sizeof result, name), 5u);
  EXPECT_STREQ(result, "found");
  // Removed by hand, as on Windows the file lies outside the fixture's temporary folder.
  fs::remove(host);
}

}  // namespace
