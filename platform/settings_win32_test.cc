// Library settings on Windows: values of HKLM\SOFTWARE\Korvane\kvfile32.
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Writes test values into the key and removes them afterwards.
class RegistrySettingsTest : public ::testing::Test {
 protected:
  // Creates the key when it is missing and opens it otherwise. The handle is opened only for
  // setting values, while readLibrarySetting opens its own handle for reading.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\kvfile32", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }

  // Only the four values are deleted; the key itself stays. A name that a test never wrote makes
  // RegDeleteValueA return an error, which is ignored.
  void TearDown() override {
    for (const char* name : {"PlatformTestText", "PlatformTestNumber", "PlatformTestBinary",
                             "PlatformTestUnterminated"}) {
      RegDeleteValueA(key_, name);
    }
    RegCloseKey(key_);
  }

  void set(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
};

TEST_F(RegistrySettingsTest, ValuesAsText) {
  set("PlatformTestText", REG_SZ, "0x1F", 5);
  DWORD number = 42;
  set("PlatformTestNumber", REG_DWORD, &number, sizeof number);
  set("PlatformTestBinary", REG_BINARY, "\x01\x02", 2);
  set("PlatformTestUnterminated", REG_SZ, "abc", 3);

  // When found is false, value is not compared: the output must still hold "untouched". The
  // lower-case name is found because registry value names ignore case.
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"PlatformTestText", true, "0x1F"},       {"platformtesttext", true, "0x1F"},
      {"PlatformTestNumber", true, "42"},       {"PlatformTestUnterminated", true, "abc"},
      {"PlatformTestBinary", false, ""},        {"PlatformTestMissing", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "untouched";
    EXPECT_EQ(kvp::readLibrarySetting(c.name, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

}  // namespace
