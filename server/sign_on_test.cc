// Permission entries, the rights they give, and their migration.
#include "server/sign_on.h"

#include "gtest/gtest.h"
#include "platform/registry.h"
#include "server/server_settings.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

class SignOn : public ::testing::Test {
 protected:
  void SetUp() override { kvstest::useTestRegistry(dir_); }
  void TearDown() override { kvstest::dropTestRegistry(); }
  void entry(const std::string& name, const std::string& data) {
    ASSERT_EQ(kvp::regWriteString(securityKey(), name, data), kvp::RegError::None);
  }
  kvtest::TempDir dir_;
};

TEST_F(SignOn, EntriesGiveRights) {
  EXPECT_EQ(checkPermissions("JOE", "ACME", "C:\\DD", "X.INI"), -1);  // no Security key
  entry("JOE/ACME", "[A][RW][C:\\DATA\\DD;D:\\DD][*]");
  entry("JOE/*", "[D][RW][*][*]");
  entry("*/*", "[A][R][*][]");
  entry("*/BETA", "[a][rw][;E:\\DD][]");
  entry("ANN/ACME", "");
  entry("BOB/ACME", "no brackets");
  struct Case {
    const char* user;
    const char* company;
    const char* dictionary;
    const char* settings;
    int32_t rights;
  };
  const Case cases[] = {
      {"JOE", "ACME", "c:\\data\\dd", "any.ini", 0x303},
      {"JOE", "ACME", "C:\\DATA", "any.ini", 0x300},
      {"JOE", "ACME", "C:\\DATA\\DD\\X", "", 0},
      {"JOE", "OTHER", "C:\\DD", "X.INI", 0},   // JOE/* denies
      {"SUE", "ANY", "C:\\WHATEVER", "", 1},    // */* for everybody
      {"SUE", "ANY", "", "", 0},                // nothing to match
      {"", "BETA", "e:\\dd", "", 3},            // empty user: */BETA first
      {"ANN", "ACME", "C:\\DD", "X.INI", 0},    // empty data
      {"BOB", "ACME", "C:\\DD", "X.INI", 0},    // no lists
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPermissions(c.user, c.company, c.dictionary, c.settings), c.rights)
        << c.user << "/" << c.company << " " << c.dictionary;
  }
  // A user and company too long for a value name fall through to */*.
  EXPECT_EQ(checkPermissions(std::string(67, 'U').c_str(), std::string(127, 'C').c_str(), "C:\\DD", ""), 1);
  // Entries are read afresh: a change counts at the next sign-on.
  entry("*/*", "[A][RW][*][]");
  EXPECT_EQ(checkPermissions("SUE", "ANY", "C:\\X", ""), 3);
}

TEST_F(SignOn, MigrationImportsEarlierEntries) {
  kvp::regWriteString(earlierSecurityKey(), "OLD/ONE", "[A][R][*][]");
  kvp::regWriteDword(earlierServerKey(), "Port", 20333);
  migrateSecuritySettings();
  std::string text;
  ASSERT_EQ(kvp::regReadString(securityKey(), "OLD/ONE", text), kvp::RegError::None);
  EXPECT_EQ(text, "[A][R][*][]");
  uint32_t port = 0;
  EXPECT_EQ(kvp::regReadDword(serverKey(), "Port", port), kvp::RegError::None);
  EXPECT_EQ(port, 20333u);
  ASSERT_EQ(kvp::regReadString(securityKey(), "SecurityDefault", text), kvp::RegError::None);
  EXPECT_EQ(text, "FALSE");

  // With the key in place only SecurityDefault "true" imports, once.
  kvp::regWriteString(earlierSecurityKey(), "NEW/TWO", "[A][RW][*][]");
  kvp::regWriteString(securityKey(), "OLD/ONE", "[D][R][*][]");
  migrateSecuritySettings();
  EXPECT_NE(kvp::regReadString(securityKey(), "NEW/TWO", text), kvp::RegError::None);
  kvp::regWriteString(securityKey(), "SecurityDefault", "true");
  migrateSecuritySettings();
  EXPECT_EQ(kvp::regReadString(securityKey(), "NEW/TWO", text), kvp::RegError::None);
  ASSERT_EQ(kvp::regReadString(securityKey(), "OLD/ONE", text), kvp::RegError::None);
  EXPECT_EQ(text, "[A][R][*][]");  // overwritten by the import
  ASSERT_EQ(kvp::regReadString(securityKey(), "SecurityDefault", text), kvp::RegError::None);
  EXPECT_EQ(text, "FALSE");
}

}  // namespace
}  // namespace kvs
