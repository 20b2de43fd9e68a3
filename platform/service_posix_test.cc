// The service manager on a POSIX host: the systemd unit and the registry
// entry that install writes, and a real service program run by the
// dispatcher, told its controls by signals and heard on a notify socket.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace {

// Exercises the service calls against a throwaway folder, so that no systemd and no real registry
// is touched. The fixture redirects the registry file, the unit folder and the runtime folder by
// environment variables, which must be set before the first service call. The first test follows
// one entry from install to uninstall and compares what lands on disk. The second starts the
// helper program as a child process and checks each control twice: by the datagram the child sends
// and by the state polled through queryServiceState.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServicePosixTest : public ::testing::Test {
 protected:
  // The last argument of setenv replaces values left by an earlier test, so each test works in its
  // own folder.
  void SetUp() override {
    ::mkdir(dir_.hostFile("units").c_str(), 0755);
    setenv("KVN_REGISTRY", dir_.hostFile("registry.reg").c_str(), 1);
    setenv("KVN_SYSTEMD_UNIT_DIR", dir_.hostFile("units").c_str(), 1);
    setenv("KVN_SERVICE_RUNTIME_DIR", dir_.hostFile("run").c_str(), 1);
    // The process id keeps test programs that run at the same time from addressing each other's
    // service.
    name_ = "KVNTEST" + std::to_string(kvp::currentProcessId());
  }
  // The variable must go with the socket: a service started later in this process would otherwise
  // be pointed at an address nobody reads.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (notify_ >= 0) ::close(notify_);
  }

  kvp::ServiceConfig config() const {
    kvp::ServiceConfig c;
    c.name = name_;
    c.displayName = "Korvane ODBC Service";
    c.description = "Provides access to Korvane data sources.";
    // The space needs the quotes to survive, and the percent sign needs escaping in a unit file,
    // where systemd expands % sequences.
    c.commandLine = "\"/opt/kvn 100%/kvnsrv32\" -SERVICE";
    return c;
  }

  // A datagram socket standing in for systemd's notify socket.
  void listenForNotifications() {
    // Datagrams keep message borders, so one recv yields exactly one notification even when it has
    // several lines.
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(notify_, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = dir_.hostFile("notify");
    // Strictly less, so that at least one zero byte from the memset remains behind the path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }

  // The next notification, or "" when none came within 30 s.
  std::string nextNotification() {
    pollfd wait = {notify_, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error; both end as the empty string, which matches
    // no expected notification.
    if (::poll(&wait, 1, 30000) != 1) return std::string();
    char buffer[512];
    ssize_t got = ::recv(notify_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

  // Waits (at most 30 s) until the service reports `state`.
  bool reaches(kvp::ServiceState state) {
    // 1500 rounds of 20 ms make the 30 s. A failed query counts as "not yet" and is tried again.
    for (int i = 0; i < 1500; ++i) {
      kvp::ServiceState now;
      if (kvp::queryServiceState(name_, now) == kvp::ServiceError::None && now == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  kvtest::TempDir dir_;
  std::string name_;
  // -1 means that no socket was opened, so TearDown has nothing to close.
  int notify_ = -1;
};

TEST_F(ServicePosixTest, InstallWritesTheUnitAndTheServiceEntry) {
  kvp::ServiceState state;
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);
  ASSERT_EQ(kvp::installService(config()), kvp::ServiceError::None);

  // The service name is in capitals but the unit file's name is in lower case: KVNTEST12 gives
  // kvntest12.service.
  std::string unitFile = dir_.hostFile("units/kvntest" + std::to_string(kvp::currentProcessId()) + ".service");
  std::string unit = readFile(unitFile);
  // The line breaks around each searched text make it match a whole line, not a part of a longer
  // one.
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nDescription=Provides access to Korvane data sources.\n"), std::string::npos) << unit;
  // "100%" in the configured command line must appear as "100%%" here, while the registry's
  // ImagePath below keeps the single sign.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/kvn 100%%/kvnsrv32\" -SERVICE\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;

  const std::string key = "System\\CurrentControlSet\\Services\\" + name_;
  uint32_t number = 0;
  std::string text;
  EXPECT_EQ(kvp::regReadDword(key, "Type", number), kvp::RegError::None);
  // The numbers are those of the Windows service entry: 0x10 is a service in its own process,
  // Start 2 an automatic start, ErrorControl 1 the normal level. config() sets no start type, so
  // the 2 is the default of ServiceConfig.
  EXPECT_EQ(number, 0x10u);
  EXPECT_EQ(kvp::regReadDword(key, "Start", number), kvp::RegError::None);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(kvp::regReadDword(key, "ErrorControl", number), kvp::RegError::None);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(kvp::regReadString(key, "ImagePath", text), kvp::RegError::None);
  EXPECT_EQ(text, config().commandLine);
  EXPECT_EQ(kvp::regReadString(key, "DisplayName", text), kvp::RegError::None);
  EXPECT_EQ(text, "Korvane ODBC Service");
  EXPECT_EQ(kvp::regReadString(key, "Description", text), kvp::RegError::None);
  EXPECT_EQ(text, "Provides access to Korvane data sources.");

  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::Stopped);
  // Installing twice leaves the first entry as it is.
  kvp::ServiceConfig second = config();
  second.commandLine = "other";
  EXPECT_EQ(kvp::installService(second), kvp::ServiceError::Exists);
  EXPECT_EQ(readFile(unitFile), unit);
  // Without systemd in the test's unit folder, nothing can start it.
  EXPECT_EQ(kvp::startService(name_), kvp::ServiceError::NotSupported);
  EXPECT_EQ(kvp::stopService(name_), kvp::ServiceError::NotRunning);

  ASSERT_EQ(kvp::uninstallService(name_), kvp::ServiceError::None);
  EXPECT_EQ(access(unitFile.c_str(), F_OK), -1);
  EXPECT_EQ(kvp::regKeyExists(key), kvp::RegError::NotFound);
  // A missing service is an answer and not an error for the query, whereas uninstalling it again
  // gives NotFound.
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);
  EXPECT_EQ(kvp::uninstallService(name_), kvp::ServiceError::NotFound);

  kvp::ServiceConfig bad = config();
  // The name becomes part of a file name, so one that climbs out of the unit folder has to be
  // refused. Which error comes back is left open.
  bad.name = "../escape";
  EXPECT_NE(kvp::installService(bad), kvp::ServiceError::None);
}

TEST_F(ServicePosixTest, ServiceRunsUntilStoppedAndPausesOnRequest) {
  // The socket must be bound and its path in the environment before the probe starts, or the first
  // notification would be lost.
  listenForNotifications();
  kvp::Process probe = kvp::startProcess(kvtest::helperProgram("service_probe"), {name_});
  ASSERT_NE(probe.handle, 0);
  EXPECT_EQ(nextNotification(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(reaches(kvp::ServiceState::Running));

  ASSERT_EQ(kvp::pauseService(name_), kvp::ServiceError::None);
  // Pausing sends only a status text; READY=1 comes again with the continue.
  EXPECT_EQ(nextNotification(), "STATUS=Paused");
  EXPECT_TRUE(reaches(kvp::ServiceState::Paused));
  ASSERT_EQ(kvp::continueService(name_), kvp::ServiceError::None);
  EXPECT_EQ(nextNotification(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(reaches(kvp::ServiceState::Running));

  ASSERT_EQ(kvp::stopService(name_), kvp::ServiceError::None);
  EXPECT_EQ(nextNotification(), "STOPPING=1");
  // The exit status is the dispatcher's result. Waiting for the process also makes sure that the
  // queries below see no service still shutting down.
  EXPECT_EQ(kvp::waitProcess(probe), 0);
  kvp::ServiceState state;
  ASSERT_EQ(kvp::queryServiceState(name_, state), kvp::ServiceError::None);
  EXPECT_EQ(state, kvp::ServiceState::NotInstalled);  // it ran without being installed
  EXPECT_EQ(kvp::stopService(name_), kvp::ServiceError::NotRunning);
}

}  // namespace
