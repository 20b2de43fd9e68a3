// Permission entries: what the page builds is what the server reads.
#include "cpanel/model/permission_entry.h"

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"
#include "cpanel/model/permission_list.h"
#include "server/sign_on.h"

namespace kvc {
namespace {

// Checks that entries split, build and validate consistently, and that the rights sign-on computes
// follow from what was stored. The first tests work on plain strings and need no registry. The
// last one uses the ModelTest fixture and goes the whole way: migration, storeEntry, the server's
// checkPermissions, then loadEntries.
TEST(PermissionEntry, SplitsAsTheServerReads) {
  struct Case {
    const char* name;
    const char* data;
    PermissionEntry want;
  };
  // Besides well-formed data, the rows cover a second slash in the name, empty data, data without
  // brackets, and a mode that is never closed, which runs to the end of the text.
  const Case cases[] = {
      {"JOE/ACME", "[A][RW][C:\\DATA\\DD;D:\\DD][*]", {"A", "RW", "JOE", "ACME", "C:\\DATA\\DD;D:\\DD", "*"}},
      {"*/A/B", "[D][R][][]", {"D", "R", "*", "A/B", "", ""}},
      {"ANN/X", "", {"", "", "ANN", "X", "", ""}},
      {"BOB/X", "no brackets", {"", "", "BOB", "X", "", ""}},
      {"CY/X", "[A][RW", {"A", "RW", "CY", "X", "", ""}},
  };
  for (const Case& c : cases) {
    PermissionEntry e;
    ASSERT_TRUE(splitEntry(c.name, c.data, e)) << c.name;
    for (int i = 0; i < kColumnCount; ++i) EXPECT_EQ(e.column(i), c.want.column(i)) << c.name << " column " << i;
  }
  // A name without a slash yields no row, whatever its data.
  PermissionEntry e;
  EXPECT_FALSE(splitEntry("SecurityDefault", "FALSE", e));
}

TEST(PermissionEntry, BuildsTheStoredText) {
  // Initialised by position: user, company, denied, readOnly, dictionaries, settings. Swapping the
  // two flags in the struct would still compile but change the meaning here.
  EntryInput in{"JOE", "ACME", false, true, "C:\\DD", "*"};
  EXPECT_EQ(entryData(in), "[A][R][C:\\DD][*]");
  in.denied = true;
  in.readOnly = false;
  EXPECT_EQ(entryData(in), "[D][RW][C:\\DD][*]");
  EXPECT_EQ(lookupName("", ""), "*/*");
  EXPECT_EQ(lookupName("JOE", ""), "JOE/*");
  EXPECT_EQ(textAfterFocusLoss(""), "*");
  EXPECT_EQ(textAfterFocusLoss("X"), "X");
  EXPECT_FALSE(marksPageModified("JOE", ""));
  EXPECT_TRUE(marksPageModified("JOE", "ACME"));
  PermissionEntry row{"D", "R", "JOE", "ACME", "C:\\DD", "*"};
  EntryInput back = inputFromEntry(row);
  EXPECT_TRUE(back.denied);
  EXPECT_TRUE(back.readOnly);
  row.mode = "RW";
  EXPECT_FALSE(inputFromEntry(row).readOnly);
}

TEST(PermissionEntry, RefusesWhatTheServerWouldReadOtherwise) {
  struct Case {
    EntryInput input;
    const char* field;  // nullptr: accepted
  };
  // The two long texts are one over their limits: 65 against 64 and 128 against 127. Empty user
  // and company pass, because storeEntry treats them as nothing to do.
  const Case cases[] = {
      {{"JOE", "ACME", false, false, "C:\\DD", "*"}, nullptr},
      {{"", "", false, false, "", ""}, nullptr},
      {{"J/OE", "ACME", false, false, "", ""}, "User ID"},
      {{"J[OE", "ACME", false, false, "", ""}, "User ID"},
      {{"JOE", "AC]ME", false, false, "", ""}, "Company Code"},
      {{"JOE", "ACME", false, false, "C:\\[DD]", ""}, "Data Dictionary"},
      {{"JOE", "ACME", false, false, "", "X]["}, "INI File"},
      {{std::string(65, 'U'), "ACME", false, false, "", ""}, "User ID"},
      {{"JOE", "ACME", false, false, std::string(128, 'D'), ""}, "Data Dictionary"},
  };
  for (const Case& c : cases) {
    Result r = validateInput(c.input);
    if (c.field == nullptr) {
      EXPECT_TRUE(r.ok()) << r.message;
    } else {
      EXPECT_EQ(r.outcome, Outcome::Refused) << c.field;
      // rfind from position 0 can match only at the start, so the message must begin with the
      // field's label.
      EXPECT_EQ(r.message.rfind(c.field, 0), 0u) << r.message;
    }
  }
}

class EntryRoundTrip : public kvctest::ModelTest {};

// An entry stored through the page gives the rights it shows at the next
// sign-on.
TEST_F(EntryRoundTrip, StoredEntryIsWhatSignOnReads) {
  // Must come first: without the Security key storeEntry still returns Done but writes nothing, so
  // the ok() checks alone would not notice.
  runStartMigration();
  ASSERT_TRUE(storeEntry({"JOE", "ACME", false, false, "C:\\DATA\\DD;D:\\DD", "*"}).ok());
  EXPECT_EQ(kvs::checkPermissions("JOE", "ACME", "c:\\data\\dd", "x.ini"), 0x303);
  ASSERT_TRUE(storeEntry({"JOE", "ACME", false, true, "C:\\DATA\\DD", ""}).ok());
  // Same name as before, so the new data replaces the old; now the mode is "R" and the settings
  // list is empty.
  EXPECT_EQ(kvs::checkPermissions("JOE", "ACME", "C:\\DATA\\DD", "x.ini"), 0x001);
  ASSERT_TRUE(storeEntry({"JOE", "ACME", true, false, "*", "*"}).ok());
  EXPECT_EQ(kvs::checkPermissions("JOE", "ACME", "C:\\DATA\\DD", "x.ini"), 0);
  std::vector<PermissionEntry> rows;
  ASSERT_TRUE(loadEntries(rows).ok());
  // Three stores under one name leave a single value, holding the data of the last one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].access, "D");
  EXPECT_EQ(rows[0].dictionaries, "*");
}

}  // namespace
}  // namespace kvc
