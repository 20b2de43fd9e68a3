// The Service page over the service layer, under a test service name.
#include "cpanel/model/service_page.h"

#include "cpanel/model/about_page.h"
#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"

namespace kvc {
namespace {

class ServicePage : public kvctest::ModelTest {};

// The steps build on one another: the second install needs the first one's service, and the
// uninstall at the end needs the refused install to have left that service in place.
TEST_F(ServicePage, InstallShowUninstall) {
  ServicePageState s = showServiceState();
  EXPECT_TRUE(s.installEnabled);
  EXPECT_FALSE(s.uninstallEnabled);
  EXPECT_EQ(s.status, "");

  // Nothing is installed yet, so this takes the branch that returns before any deletion is tried.
  EXPECT_EQ(uninstallServiceFromPage().status, kStatusUninstallFailed);

  // InstallPath has to be written before the install, because the command line is built from it at
  // that moment.
  ASSERT_EQ(kvp::regWriteString(serverKeyPath(), "InstallPath", "/opt/kvn/kvnsrv32"), kvp::RegError::None);
  EXPECT_EQ(serviceCommandLine(), "\"/opt/kvn/kvnsrv32\" -SERVICE");
  s = installServiceFromPage();
  EXPECT_EQ(s.outcome, Outcome::Done);
  EXPECT_FALSE(s.installEnabled);
  EXPECT_TRUE(s.uninstallEnabled);
  EXPECT_EQ(s.status, kStatusInstalled);

  s = showServiceState();  // read again on activation
  EXPECT_EQ(s.status, kStatusInstalled);
  EXPECT_FALSE(s.installEnabled);
  std::string description;
  EXPECT_EQ(kvp::regReadString(serviceKeyPath(), "Description", description), kvp::RegError::None);
  EXPECT_EQ(description, kServiceDescription);

  s = installServiceFromPage();  // exists already
  EXPECT_EQ(s.status, kStatusInstallFailed);
  EXPECT_EQ(s.outcome, Outcome::Failed);
  EXPECT_TRUE(s.installEnabled);

  s = uninstallServiceFromPage();
  EXPECT_EQ(s.status, kStatusUninstalled);
  EXPECT_TRUE(s.installEnabled);
  EXPECT_FALSE(s.uninstallEnabled);
  // An empty status shows that the service key went away together with the service.
  EXPECT_EQ(showServiceState().status, "");
}

// First without InstallPath, where both facts are empty, then with a path to no existing program:
// the path is reported as stored and only the version stays empty.
TEST_F(ServicePage, AboutFactsFromInstallPath) {
  AboutFacts f = readAboutFacts();
  EXPECT_EQ(f.serverPath, "");
  EXPECT_EQ(f.serverVersion, "");
  ASSERT_EQ(kvp::regWriteString(serverKeyPath(), "InstallPath", "/no/such/program"), kvp::RegError::None);
  f = readAboutFacts();
  EXPECT_EQ(f.serverPath, "/no/such/program");
  EXPECT_EQ(f.serverVersion, "");
}

}  // namespace
}  // namespace kvc
