// The Port page and the sheet's page set.
#include "cpanel/model/port_page.h"

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"

namespace kvc {
namespace {

// Checks which port texts are accepted, which pages the sheet has and where it opens, and how the
// port is stored. The first two tests call functions without touching the registry; PortStore uses
// the ModelTest fixture and must run the migration before a store can succeed.
TEST(PortPage, AcceptsOnlyPortsOneTo65535) {
  for (const char* ok : {"", "1", "80", "20222", "65535", "00080"}) EXPECT_TRUE(validatePort(ok).ok()) << ok;
  for (const char* bad : {"0", "00000", "65536", "99999", "123456", "12a", "-1", " 80", "+80"}) {
    Result r = validatePort(bad);
    EXPECT_EQ(r.outcome, Outcome::Refused) << bad;
    EXPECT_NE(r.message.find("Port"), std::string::npos);
  }
  EXPECT_EQ(effectivePort(""), kDefaultPort);
  EXPECT_EQ(effectivePort("0"), kDefaultPort);
  EXPECT_EQ(effectivePort("3000"), 3000u);
}

TEST(SheetPages, PageSetAndStartPage) {
  EXPECT_EQ(sheetPages(true).size(), 4u);
  EXPECT_EQ(sheetPages(true)[2], PageId::Service);
  EXPECT_EQ(sheetPages(false).size(), 3u);
  EXPECT_EQ(sheetPages(false)[2], PageId::About);
  EXPECT_EQ(startPageIndex("1", 4), 1u);
  // With 3 pages the valid indexes are 0 to 2, so "3" falls back to the first page, as do text
  // that is no number and a null pointer.
  EXPECT_EQ(startPageIndex("3", 3), 0u);
  EXPECT_EQ(startPageIndex("x", 4), 0u);
  EXPECT_EQ(startPageIndex(nullptr, 4), 0u);
}

class PortStore : public kvctest::ModelTest {};

TEST_F(PortStore, StoresDigitsAndRefusesTheRest) {
  // Filled beforehand to show that loadPort clears the text even when nothing is stored.
  std::string text = "junk";
  EXPECT_TRUE(loadPort(text).ok());
  EXPECT_EQ(text, "");
  EXPECT_EQ(storePort("3000").outcome, Outcome::Failed);  // no server key: nothing stored
  runStartMigration();
  EXPECT_TRUE(storePort("3000").ok());
  EXPECT_TRUE(loadPort(text).ok());
  EXPECT_EQ(text, "3000");
  EXPECT_EQ(storePort("70000").outcome, Outcome::Refused);
  EXPECT_TRUE(loadPort(text).ok());
  // The refused 70000 left the earlier value in place.
  EXPECT_EQ(text, "3000");
  EXPECT_TRUE(storePort("").ok());  // the default port
  EXPECT_TRUE(loadPort(text).ok());
  EXPECT_EQ(text, "");
  // Written directly, because storePort would refuse six digits.
  ASSERT_EQ(kvp::regWriteString(serverKeyPath(), "Port", "123456"), kvp::RegError::None);
  EXPECT_TRUE(loadPort(text).ok());
  EXPECT_EQ(text, "");  // longer than 5 characters: not shown
}

}  // namespace
}  // namespace kvc
