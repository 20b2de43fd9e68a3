// Library settings on a POSIX host: the environment first, then the settings
// file that KVFILE32_SETTINGS names, then the registry file.
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace {

// Clears and afterwards restores the variables the tests set.
class SettingsTest : public ::testing::Test {
 protected:
  // saved_ and present_ grow in the order of kVariables, so TearDown can match them by index. The
  // value is copied before unsetenv, which may invalidate the pointer from getenv.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::string(value) : std::string());
      // Kept apart from the text because an empty variable differs from an unset one:
      // readLibrarySetting takes the empty one as a setting that is there.
      present_.push_back(value != nullptr);
      unsetenv(name);
    }
    // A registry of the test's own (none yet), never the installation's.
    setenv("KVN_REGISTRY", dir_.hostFile("registry.reg").c_str(), 1);
  }

  void TearDown() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (present_[i]) {
        setenv(kVariables[i], saved_[i].c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
  }

  // Binary mode keeps "\r\n" as written. The stream is a temporary, so the file is complete and
  // closed before its path is published.
  void useFile(const std::string& text) {
    std::string path = dir_.hostFile("kvfile32.ini");
    std::ofstream(path, std::ios::binary) << text;
    setenv("KVFILE32_SETTINGS", path.c_str(), 1);
  }

  // Environment names are case-sensitive on POSIX, so both spellings that the lookup tries have to
  // be cleared.
  static constexpr const char* kVariables[] = {"KVFILE32_SETTINGS", "KVFILE32_PlatformTest",
                                               "KVFILE32_PLATFORMTEST", "KVFILE32_OTHER", "KVN_REGISTRY"};
  kvtest::TempDir dir_;
  std::vector<std::string> saved_;
  std::vector<bool> present_;
};

// Adds the sources one by one. The capitals are found by the second lookup, the exact spelling
// then wins over them, and a settings file added last changes nothing.
TEST_F(SettingsTest, EnvironmentComesFirst) {
  std::string value;
  EXPECT_FALSE(kvp::readLibrarySetting("PlatformTest", value));
  setenv("KVFILE32_PLATFORMTEST", "upper", 1);
  ASSERT_TRUE(kvp::readLibrarySetting("PlatformTest", value));
  EXPECT_EQ(value, "upper");
  setenv("KVFILE32_PlatformTest", "as spelled", 1);
  ASSERT_TRUE(kvp::readLibrarySetting("PlatformTest", value));
  EXPECT_EQ(value, "as spelled");
  useFile("PlatformTest=from file\n");
  ASSERT_TRUE(kvp::readLibrarySetting("PlatformTest", value));
  EXPECT_EQ(value, "as spelled");
}

TEST_F(SettingsTest, SettingsFileLines) {
  // The second line is cut at '#', split at '=' and trimmed on both sides, which leaves
  // "platformtest" and "0x1F". Of the two "Other" lines the first wins, because the reader stops
  // at its first match.
  useFile(
      "# a comment line\r\n"
      "  platformtest =  0x1F  # the value ends before the comment\r\n"
      "Other=first\n"
      "Other=second\n"
      "broken line\n"
      "Empty=\n"
      "Last=no line end");
  struct Case {
    const char* name;
    bool found;
    // Ignored where found is false.
    const char* value;
  } cases[] = {
      {"PlatformTest", true, "0x1F"}, {"PLATFORMTEST", true, "0x1F"}, {"Other", true, "first"},
      {"Empty", true, ""},            {"Last", true, "no line end"},  {"Missing", false, ""},
      {"broken line", false, ""},     {"", false, ""},                {"a=b", false, ""},
  };
  // "broken line", "a=b" and the empty name are refused before any source is asked, as a space and
  // '=' are not name characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "untouched";
    EXPECT_EQ(kvp::readLibrarySetting(c.name, value), c.found);
    // The preset text shows that a failed lookup leaves the caller's value alone, so a default
    // stored there survives.
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

// A file that cannot be opened is passed over like one without the setting; the search goes on to
// the registry, which is empty here.
TEST_F(SettingsTest, MissingSettingsFile) {
  setenv("KVFILE32_SETTINGS", dir_.hostFile("none.ini").c_str(), 1);
  std::string value;
  EXPECT_FALSE(kvp::readLibrarySetting("PlatformTest", value));
}

TEST_F(SettingsTest, RegistryAsOnWindowsUnlessTheEnvironmentSaysOtherwise) {
  const std::string key = "SOFTWARE\\Korvane\\kvfile32";
  ASSERT_EQ(kvp::regWriteString(key, "PlatformTest", "from registry"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteDword(key, "Other", 0x1F), kvp::RegError::None);
  std::string value;
  // Lower case on purpose: registry value names are matched without regard to case.
  ASSERT_TRUE(kvp::readLibrarySetting("platformtest", value));
  EXPECT_EQ(value, "from registry");
  ASSERT_TRUE(kvp::readLibrarySetting("Other", value));
  EXPECT_EQ(value, "31");  // a number as its decimal text, as on Windows
  EXPECT_FALSE(kvp::readLibrarySetting("Missing", value));

  useFile("PlatformTest=from file\n");
  ASSERT_TRUE(kvp::readLibrarySetting("PlatformTest", value));
  EXPECT_EQ(value, "from file");
  ASSERT_TRUE(kvp::readLibrarySetting("Other", value));  // not in the file: the registry's
  EXPECT_EQ(value, "31");
  setenv("KVFILE32_PLATFORMTEST", "from environment", 1);
  ASSERT_TRUE(kvp::readLibrarySetting("PlatformTest", value));
  EXPECT_EQ(value, "from environment");

  // A damaged registry file gives no setting (and a message on standard error).
  std::ofstream(dir_.hostFile("registry.reg"), std::ios::binary | std::ios::trunc) << "not a registry\n";
  // "Other" is in neither the environment nor the settings file, so this lookup does reach the
  // damaged registry.
  EXPECT_FALSE(kvp::readLibrarySetting("Other", value));
}

}  // namespace
