// The Permissions page's registry work, sort and column widths.
#include "cpanel/model/permission_list.h"

#include <fstream>
#include <sstream>

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"
#include "cpanel/model/port_page.h"

namespace kvc {
namespace {

// Exercises the permission list against the registry set up by the ModelTest fixture: storing,
// looking up, loading and removing entries, sorting rows, and saving widths. The helper put writes
// a value directly, past validateInput and storeEntry. The store test depends on its order, since
// it first shows the behaviour without a Security key and then creates that key by migration. The
// damaged-file test overwrites the registry file itself and checks that its bytes survive.
class PermissionList : public kvctest::ModelTest {
 protected:
  void put(const std::string& name, const std::string& data) {
    ASSERT_EQ(kvp::regWriteString(securityKeyPath(), name, data), kvp::RegError::None);
  }
};

TEST_F(PermissionList, StoreLookUpLoadRemove) {
  // No Security key: the list is empty and Add does nothing.
  std::vector<PermissionEntry> rows;
  EXPECT_TRUE(loadEntries(rows).ok());
  EXPECT_TRUE(rows.empty());
  // Starts as true so that the check below proves storeEntry cleared it.
  bool stored = true;
  EXPECT_TRUE(storeEntry({"JOE", "ACME", false, true, "C:\\DD", "*"}, &stored).ok());
  EXPECT_FALSE(stored);

  runStartMigration();  // creates the key and SecurityDefault
  EXPECT_TRUE(storeEntry({"JOE", "ACME", false, true, "C:\\DD", "*"}, &stored).ok());
  EXPECT_TRUE(stored);
  std::string text;
  ASSERT_EQ(kvp::regReadString(securityKeyPath(), "JOE/ACME", text), kvp::RegError::None);
  EXPECT_EQ(text, "[A][R][C:\\DD][*]");
  // Empty user ID or company code: nothing is stored.
  EXPECT_TRUE(storeEntry({"", "ACME", false, false, "", ""}, &stored).ok());
  EXPECT_FALSE(stored);

  EntryButtons b = lookUpButtons("JOE", "ACME");
  EXPECT_FALSE(b.add);
  EXPECT_TRUE(b.update);
  EXPECT_TRUE(b.remove);
  b = lookUpButtons("JOE", "");  // looks up JOE/*
  EXPECT_TRUE(b.add);
  EXPECT_FALSE(b.update);

  put("*/*", "[A][RW][*][*]");
  ASSERT_TRUE(loadEntries(rows).ok());
  ASSERT_EQ(rows.size(), 2u);  // SecurityDefault is not listed
  // In the registry's enumeration order (stored order in the file; the
  // system registry may differ).
  EXPECT_TRUE((rows[0].user == "JOE" && rows[1].user == "*") || (rows[0].user == "*" && rows[1].user == "JOE"));

  EXPECT_EQ(removalQuestion("", "ACME"),
            "You are about to delete permission for UserID <*> and Company Code <ACME>. Are you sure?");
  EXPECT_TRUE(removeEntry("JOE", "ACME").ok());
  // The value is already gone, so the second removal reports Failed rather than Done.
  EXPECT_EQ(removeEntry("JOE", "ACME").outcome, Outcome::Failed);
  EXPECT_TRUE(removeEntry("", "").ok());  // removes */*
  ASSERT_TRUE(loadEntries(rows).ok());
  EXPECT_TRUE(rows.empty());
}

// Descending order here is Cy, bob, ANN. A comparison by raw bytes would put bob first, since
// lower-case letters come after capitals, so this also checks that case is ignored.
TEST(ColumnSortTest, FirstClickDescendsSecondAscends) {
  std::vector<PermissionEntry> rows = {
      {"A", "RW", "bob", "X", "", ""}, {"A", "RW", "ANN", "Y", "", ""}, {"D", "R", "Cy", "Z", "", ""}};
  ColumnSort sort;
  EXPECT_TRUE(sort.click(2, rows));
  EXPECT_EQ(rows[0].user, "Cy");
  EXPECT_EQ(rows[2].user, "ANN");
  EXPECT_FALSE(sort.click(2, rows));
  EXPECT_EQ(rows[0].user, "ANN");
  EXPECT_EQ(rows[1].user, "bob");
  // Column 0 has not been clicked before, so it descends and the single "D" row moves to the
  // front.
  EXPECT_TRUE(sort.click(0, rows));  // another column has its own flag
  EXPECT_EQ(rows[0].access, "D");
  // Columns run from 0 to 5, so 6 is out of range and changes neither rows nor flags.
  EXPECT_FALSE(sort.click(6, rows));
}

TEST_F(PermissionList, ColumnWidthsRestoreBelow256) {
  int widths[kColumnCount];
  loadColumnWidths(widths);
  for (int i = 0; i < kColumnCount; ++i) EXPECT_EQ(widths[i], kDefaultColumnWidths[i]);
  // Chosen around the one-byte limit: 255 is the largest width that survives, 256 and 300 exceed
  // it, and 0 means no usable width.
  const int set[kColumnCount] = {70, 255, 256, 300, 1, 0};
  ASSERT_TRUE(saveColumnWidths(set).ok());
  uint32_t stored = 0;
  ASSERT_EQ(kvp::regReadDword(serverKeyPath(), "WidthColumn3", stored), kvp::RegError::None);
  // The value is stored in full; it is cut to a byte only when loaded.
  EXPECT_EQ(stored, 300u);
  loadColumnWidths(widths);
  // 256 and 0 have a low byte of 0 and fall back to the defaults 50 and 60, and 300 becomes 44.
  const int want[kColumnCount] = {70, 255, 50, 300 & 0xFF, 1, 60};
  for (int i = 0; i < kColumnCount; ++i) EXPECT_EQ(widths[i], want[i]) << i;
}

// A damaged registry file: a message naming the line, and nothing changed.
TEST_F(PermissionList, DamagedRegistryFileChangesNothing) {
  const std::string path = kvp::registryFilePath();
  // Without a file path there is nothing to damage, so the test is skipped.
  if (path.empty()) GTEST_SKIP() << "the system registry";
  const std::string damaged = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\nthis line is wrong\r\n";
  { std::ofstream(path, std::ios::binary) << damaged; }
  std::vector<PermissionEntry> rows;
  Result r = loadEntries(rows);
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_NE(r.message.find("line 4"), std::string::npos) << r.message;
  r = storeEntry({"JOE", "ACME", false, false, "*", "*"});
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_NE(r.message.find("line 4"), std::string::npos) << r.message;
  r = storePort("3000");
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_NE(r.message.find("line 4"), std::string::npos) << r.message;
  std::string text;
  EXPECT_EQ(loadPort(text).outcome, Outcome::Failed);
  // Binary mode keeps the CR LF pairs, so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), damaged);
}

}  // namespace
}  // namespace kvc
