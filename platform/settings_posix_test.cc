// Library settings on a POSIX host: the environment first, then the settings
// file that KVFILE32_SETTINGS names.
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

// Clears and afterwards restores the variables the tests set.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::string(value) : std::string());
      present_.push_back(value != nullptr);
      unsetenv(name);
    }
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

  void useFile(const std::string& text) {
    std::string path = dir_.hostFile("kvfile32.ini");
    std::ofstream(path, std::ios::binary) << text;
    setenv("KVFILE32_SETTINGS", path.c_str(), 1);
  }

  static constexpr const char* kVariables[] = {"KVFILE32_SETTINGS", "KVFILE32_PlatformTest",
                                               "KVFILE32_PLATFORMTEST", "KVFILE32_OTHER"};
  kvtest::TempDir dir_;
  std::vector<std::string> saved_;
  std::vector<bool> present_;
};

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
    const char* value;
  } cases[] = {
      {"PlatformTest", true, "0x1F"}, {"PLATFORMTEST", true, "0x1F"}, {"Other", true, "first"},
      {"Empty", true, ""},            {"Last", true, "no line end"},  {"Missing", false, ""},
      {"broken line", false, ""},     {"", false, ""},                {"a=b", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "untouched";
    EXPECT_EQ(kvp::readLibrarySetting(c.name, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

TEST_F(SettingsTest, MissingSettingsFile) {
  setenv("KVFILE32_SETTINGS", dir_.hostFile("none.ini").c_str(), 1);
  std::string value;
  EXPECT_FALSE(kvp::readLibrarySetting("PlatformTest", value));
}

}  // namespace
