// The service manager on Windows: a real service entry (created, queried,
// deleted) and the small service program run by the service control manager
// through start, pause, continue and stop.
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "testing/service_control.h"
#include "testing/temp_dir.h"

namespace {

class ServiceWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under Wine a service program that starts while another is being
    // started can be taken for it: tests of the service manager take turns.
    turn_ = std::make_unique<kvp::MachineLock>("service-manager-tests", 120);
    ASSERT_TRUE(turn_->held());
    name_ = "KVNTEST" + std::to_string(kvp::currentProcessId());
  }
  void TearDown() override {
    // Never leave a service behind: an installed one would start with the
    // next program of this prefix.
    kvp::ServiceState state;
    if (kvp::queryServiceState(name_, state) == kvp::ServiceError::None && state != kvp::ServiceState::NotInstalled) {
      if (state != kvp::ServiceState::Stopped) {
        kvp::stopService(name_);
        reaches(kvp::ServiceState::Stopped);
      }
      kvp::uninstallService(name_);
    }
  }

  kvp::ServiceConfig config() const {
    kvp::ServiceConfig c;
    c.name = name_;
    // The service manager refuses a display name that another service has
    // (1078): tests running at once each take their own.
    c.displayName = "Korvane ODBC Test Service " + name_;
    c.description = "Provides access to Korvane data sources.";
    c.commandLine = "\"" + kvtest::helperProgram("service_probe") + "\" " + name_;
    c.startType = kvp::kServiceDemandStart;
    return c;
  }

  // Waits (at most 60 s) until the service manager reports `state`; the
  // failure names the state last seen.
  ::testing::AssertionResult reaches(kvp::ServiceState state) {
    kvp::ServiceState now = kvp::ServiceState::NotInstalled;
    for (int i = 0; i < 3000; ++i) {
      if (kvp::queryServiceState(name_, now) == kvp::ServiceError::None && now == state) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "state " << static_cast<int>(now) << ", wanted "
                                         << static_cast<int>(state);
  }

  std::unique_ptr<kvp::MachineLock> turn_;
  std::string name_;
};

TEST_F(ServiceWin32Test, EntryIsCreatedQueriedAndDeleted) {
  kvp::ServiceState state;
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);
  ASSERT_EQ(kvp::installService(config()), kvp::ServiceError::None) << kvp::lastServiceErrorCode();
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::Stopped);

  const std::string key = "System\\CurrentControlSet\\Services\\" + name_;
  std::string text;
  EXPECT_EQ(kvp::regReadString(key, "Description", text), kvp::RegError::None);
  EXPECT_EQ(text, "Provides access to Korvane data sources.");
  EXPECT_EQ(kvp::regReadString(key, "ImagePath", text), kvp::RegError::None);
  EXPECT_EQ(text, config().commandLine);
  uint32_t number = 0;
  EXPECT_EQ(kvp::regReadDword(key, "Type", number), kvp::RegError::None);
  EXPECT_EQ(number, 0x10u);

  kvp::ServiceConfig second = config();
  second.commandLine = "other";
  EXPECT_EQ(kvp::installService(second), kvp::ServiceError::Exists);
  EXPECT_EQ(kvp::regReadString(key, "ImagePath", text), kvp::RegError::None);
  EXPECT_EQ(text, config().commandLine);
  EXPECT_EQ(kvp::stopService(name_), kvp::ServiceError::NotRunning);

  ASSERT_EQ(kvp::uninstallService(name_), kvp::ServiceError::None);
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);
  EXPECT_EQ(kvp::uninstallService(name_), kvp::ServiceError::NotFound);
}

TEST_F(ServiceWin32Test, ServiceStartsPausesContinuesAndStops) {
  ASSERT_EQ(kvp::installService(config()), kvp::ServiceError::None) << kvp::lastServiceErrorCode();
  ASSERT_EQ(kvp::startService(name_), kvp::ServiceError::None) << kvp::lastServiceErrorCode();
  ASSERT_TRUE(reaches(kvp::ServiceState::Running));
  ASSERT_TRUE(kvtest::controlTaken(kvp::pauseService, name_));
  EXPECT_TRUE(reaches(kvp::ServiceState::Paused));
  ASSERT_TRUE(kvtest::controlTaken(kvp::continueService, name_));
  EXPECT_TRUE(reaches(kvp::ServiceState::Running));
  ASSERT_TRUE(kvtest::controlTaken(kvp::stopService, name_, true));
  EXPECT_TRUE(reaches(kvp::ServiceState::Stopped));
  EXPECT_EQ(kvp::uninstallService(name_), kvp::ServiceError::None);
}

TEST_F(ServiceWin32Test, DispatcherOutsideTheServiceManagerFails) {
  kvp::Process probe = kvp::startProcess(kvtest::helperProgram("service_probe"), {name_});
  ASSERT_NE(probe.handle, 0);
  EXPECT_EQ(kvp::waitProcess(probe), 1063);  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
}

}  // namespace
