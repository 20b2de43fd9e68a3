// The registry layer on every host: values, keys, names without regard to
// case, failures, and two processes changing one key at once. On Windows the
// tests work below HKEY_LOCAL_MACHINE\Software\KvnTest; elsewhere in a
// registry file of their own.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace {

// Each test works below a key of its own and removes it afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    setenv("KVN_REGISTRY", dir_.hostFile("registry.reg").c_str(), 1);
#endif
    // The process id and the test name keep runs at the same time apart, as in
    // "Software\KvnTest\r4711_ValuesRoundTrip". This matters on Windows, where the tests share the
    // real registry.
    base_ = "Software\\KvnTest\\r" + std::to_string(kvp::currentProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The result is ignored, because a test may end without its key.
  void TearDown() override { kvp::regDeleteKey(base_); }

  kvtest::TempDir dir_;
  std::string base_;
};

// Folds names to capitals and puts them in a set, so that neither the order nor the spelling a
// host returns affects a comparison.
std::set<std::string> upperNames(const std::vector<std::string>& names) {
  std::set<std::string> result;
  for (std::string name : names) {
    // toupper is undefined for negative values, which a plain char above 0x7F may have.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    result.insert(name);
  }
  return result;
}

TEST_F(RegistryTest, ValuesRoundTrip) {
  // Texts that strain the stored form: empty, with backslashes and quotes, bytes above 0x7F, a
  // line break, and a backslash just before the closing quote.
  const std::vector<std::string> texts = {
      "20222", "", "C:\\DATA\\DD;D:\\DD", "[A][RW][*][]", "say \"hi\"", "caf\xE9 \x80", "two\r\nlines", "trailing\\",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string name = "Text" + std::to_string(i);
    ASSERT_EQ(kvp::regWriteString(base_, name, texts[i]), kvp::RegError::None) << kvp::registryFailureMessage();
  }
  // Zero and 0xFFFFFFFF are the ends of the 32-bit range; a signed conversion would show at the
  // upper one.
  for (uint32_t number : {0u, 1066u, 0xFFFFFFFFu}) {
    ASSERT_EQ(kvp::regWriteDword(base_, "N" + std::to_string(number), number), kvp::RegError::None);
  }
  ASSERT_EQ(kvp::regWriteString(base_, "", "default"), kvp::RegError::None);

  for (size_t i = 0; i < texts.size(); ++i) {
    std::string text;
    // Written as "Text0" and read as "TEXT0", so each lookup also tests that case is ignored.
    EXPECT_EQ(kvp::regReadString(base_, "TEXT" + std::to_string(i), text), kvp::RegError::None);
    EXPECT_EQ(text, texts[i]);
  }
  for (uint32_t number : {0u, 1066u, 0xFFFFFFFFu}) {
    // 7 is none of the numbers written, so a read that left it untouched would be noticed.
    uint32_t got = 7;
    EXPECT_EQ(kvp::regReadDword(base_, "n" + std::to_string(number), got), kvp::RegError::None);
    EXPECT_EQ(got, number);
  }
  std::string text;
  EXPECT_EQ(kvp::regReadString(base_, "", text), kvp::RegError::None);
  EXPECT_EQ(text, "default");

  // Another spelling of a name replaces the value; the key has one of it.
  ASSERT_EQ(kvp::regWriteString(base_, "text0", "3000"), kvp::RegError::None);
  EXPECT_EQ(kvp::regReadString(base_, "Text0", text), kvp::RegError::None);
  EXPECT_EQ(text, "3000");
  std::vector<kvp::RegValue> values;
  ASSERT_EQ(kvp::regListValues(base_, values), kvp::RegError::None);
  // Eight texts, three numbers and the default value make 12. Writing "text0" replaced "Text0" and
  // so adds none.
  EXPECT_EQ(values.size(), texts.size() + 4);
  size_t numbers = 0;
  for (const kvp::RegValue& value : values) {
    if (value.type == kvp::RegType::Dword) ++numbers;
    if (value.name == "Text3") {
      EXPECT_EQ(value.text, texts[3]);
    }
  }
  EXPECT_EQ(numbers, 3u);

  // A text ends at its first zero byte.
  ASSERT_EQ(kvp::regWriteString(base_, "Zero", std::string("ab\0cd", 5)), kvp::RegError::None);
  EXPECT_EQ(kvp::regReadString(base_, "Zero", text), kvp::RegError::None);
  EXPECT_EQ(text, "ab");
}

TEST_F(RegistryTest, MissingAndWrongKinds) {
  // Start values that no call here should produce. They are checked after the failed reads, to
  // show that an error leaves the output alone.
  std::string text = "unchanged";
  uint32_t number = 5;
  // Must come before the first write, which creates the key.
  EXPECT_EQ(kvp::regKeyExists(base_), kvp::RegError::NotFound);
  EXPECT_EQ(kvp::regReadString(base_, "Port", text), kvp::RegError::NotFound);
  ASSERT_EQ(kvp::regWriteDword(base_, "Count", 10), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteString(base_, "Port", "20222"), kvp::RegError::None);
  EXPECT_EQ(kvp::regReadString(base_, "Missing", text), kvp::RegError::NotFound);
  // The value is there but of the other kind, which has to be told apart from a missing one.
  EXPECT_EQ(kvp::regReadString(base_, "Count", text), kvp::RegError::WrongType);
  EXPECT_EQ(kvp::regReadDword(base_, "Port", number), kvp::RegError::WrongType);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(kvp::regDeleteValue(base_, "Missing"), kvp::RegError::NotFound);
  // Here the key itself is missing, and the answer is the same NotFound as for a missing value.
  EXPECT_EQ(kvp::regDeleteValue(base_ + "\\None", "Port"), kvp::RegError::NotFound);
  EXPECT_EQ(kvp::regDeleteKey(base_ + "\\None"), kvp::RegError::NotFound);
  std::vector<std::string> names;
  EXPECT_EQ(kvp::regListSubkeys(base_ + "\\None", names), kvp::RegError::NotFound);

  // In order: an empty path, an empty name in the middle, one at the start, one at the end, and a
  // zero byte. The length of 2 keeps the zero and the x after it.
  for (const std::string& bad : {std::string(), base_ + "\\\\x", std::string("\\") + base_, base_ + "\\",
                                 base_ + std::string("\0x", 2)}) {
    EXPECT_EQ(kvp::regWriteString(bad, "Port", "1"), kvp::RegError::BadName) << bad;
    EXPECT_EQ(kvp::regKeyExists(bad), kvp::RegError::BadName) << bad;
    EXPECT_FALSE(kvp::registryFailureMessage().empty());
  }
}

TEST_F(RegistryTest, KeysNestDeleteAndList) {
  // The key between base_ and Security is not created by a call of its own; it has to exist as the
  // parent.
  const std::string security = base_ + "\\Korvane ODBC Server\\Security";
  ASSERT_EQ(kvp::regCreateKey(security), kvp::RegError::None);
  EXPECT_EQ(kvp::regCreateKey(security), kvp::RegError::None);  // exists already
  EXPECT_EQ(kvp::regKeyExists(base_ + "\\KORVANE odbc server"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteString(security, "JOE/ACME", "[A][RW][*][*]"), kvp::RegError::None);
  // Makes Other and Deep only as steps on the way, yet Other must be listed as a subkey.
  ASSERT_EQ(kvp::regWriteString(base_ + "\\Other\\Deep\\Deeper", "x", "1"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteString(base_, "Top", "1"), kvp::RegError::None);

  std::vector<std::string> names;
  ASSERT_EQ(kvp::regListSubkeys(base_, names), kvp::RegError::None);
  // Only direct subkeys count, so neither Security nor Deep appears.
  EXPECT_EQ(upperNames(names), (std::set<std::string>{"KORVANE ODBC SERVER", "OTHER"}));
  ASSERT_EQ(kvp::regListSubkeys(security, names), kvp::RegError::None);
  // The list still held two names from the call before, so this also shows that it is replaced,
  // not added to.
  EXPECT_TRUE(names.empty());

  // Deleting a key takes its subkeys and values with it, and nothing else.
  ASSERT_EQ(kvp::regDeleteKey(base_ + "\\other"), kvp::RegError::None);
  // Deep was below the deleted key, and the delete used another case than the one written.
  EXPECT_EQ(kvp::regKeyExists(base_ + "\\Other\\Deep"), kvp::RegError::NotFound);
  ASSERT_EQ(kvp::regListSubkeys(base_, names), kvp::RegError::None);
  EXPECT_EQ(upperNames(names), (std::set<std::string>{"KORVANE ODBC SERVER"}));
  std::string text;
  EXPECT_EQ(kvp::regReadString(security, "joe/acme", text), kvp::RegError::None);
  EXPECT_EQ(text, "[A][RW][*][*]");

  ASSERT_EQ(kvp::regDeleteValue(security, "Joe/Acme"), kvp::RegError::None);
  // The value was removed under a third spelling and must be gone under the first.
  EXPECT_EQ(kvp::regReadString(security, "JOE/ACME", text), kvp::RegError::NotFound);
  EXPECT_EQ(kvp::regKeyExists(security), kvp::RegError::None);  // an empty key stays
  EXPECT_EQ(kvp::regReadString(base_, "Top", text), kvp::RegError::None);
}

// Three writers change one key at once: a helper process, a second thread and this thread. On a
// POSIX host each write reads and replaces the whole file, so two that overlapped without a lock
// would lose one value.
TEST_F(RegistryTest, TwoProcessesChangingOneKeyLoseNothing) {
  const int count = 40;
  kvp::Process other = kvp::startProcess(kvtest::helperProgram("registry_writer"), {base_, "Other", std::to_string(count)});
  ASSERT_NE(other.handle, 0);
  std::thread second([&] {
    // The thread does not check its results; a write that failed shows up as a missing value in
    // the count below.
    for (int i = 0; i < count; ++i) kvp::regWriteString(base_, "Thread" + std::to_string(i), "t");
  });
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(kvp::regWriteDword(base_, "Mine" + std::to_string(i), static_cast<uint32_t>(i)), kvp::RegError::None)
        << kvp::registryFailureMessage();
  }
  // Both other writers must be finished before the values are counted.
  second.join();
  EXPECT_EQ(kvp::waitProcess(other), 0);

  std::vector<kvp::RegValue> values;
  ASSERT_EQ(kvp::regListValues(base_, values), kvp::RegError::None);
  // Three writers with 40 different names each give 120 values. One lost change makes it fewer.
  EXPECT_EQ(values.size(), static_cast<size_t>(3 * count));
  for (int i = 0; i < count; ++i) {
    uint32_t number = 0;
    EXPECT_EQ(kvp::regReadDword(base_, "Other" + std::to_string(i), number), kvp::RegError::None) << i;
    // Checks the helper's values one by one, so that the right numbers are there as well as the
    // right count.
    EXPECT_EQ(number, static_cast<uint32_t>(i));
  }
}

}  // namespace
