// The real kvnsrv32.exe on Windows (and under Wine): the service under the
// service control manager, and the windowed mode with its dialog. Every wait
// is bounded, every child is ended on every path, and nothing needs a
// display: without one the dialog part is skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/kvn_client.h"
#include "platform/registry.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testing/service_control.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kServerKey[] = "Software\\Ostrel Ltd.\\Korvane ODBC Server";

uint16_t freePort() {
  kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
  const uint16_t port = kvp::localPort(probe);
  kvp::closeListenSocket(probe);
  return port;
}

template <typename Condition>
bool within(int seconds, Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool listening(uint16_t port) {
  kvp::SocketHandle probe = kvp::connectTo("127.0.0.1", port, 1000);
  if (probe == kvp::kInvalidSocket) return false;
  kvp::closeSocket(probe);
  return true;
}

bool serves(uint16_t port) {
  kvc::Connection c;
  return kvc::connect(c, "127.0.0.1", port, 20000) && kvc::allocEnv(c) > 0 && !c.broken;
}

// A child program; ended when the test ends.
class Child {
 public:
  explicit Child(const std::string& arguments) {
    std::string commandLine = "\"" + kvtest::helperProgram("kvnsrv32") + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
  }
  ~Child() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 10000);
      }
      CloseHandle(process_);
    }
  }
  bool started() const { return process_ != nullptr; }
  bool running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit code once it ended within `ms`; -2 when it did not.
  long wait(DWORD ms) {
    if (process_ == nullptr) return -3;
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -2;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
};

void removeService() {
  kvp::ServiceState state = kvp::ServiceState::NotInstalled;
  if (kvp::queryServiceState("KVNSRV32", state) != kvp::ServiceError::None ||
      state == kvp::ServiceState::NotInstalled)
    return;
  if (state != kvp::ServiceState::Stopped) {
    kvp::stopService("KVNSRV32");
    within(30, [] {
      kvp::ServiceState now = kvp::ServiceState::NotInstalled;
      kvp::queryServiceState("KVNSRV32", now);
      return now == kvp::ServiceState::Stopped || now == kvp::ServiceState::NotInstalled;
    });
  }
  kvp::uninstallService("KVNSRV32");
}

kvp::ServiceState serviceState() {
  kvp::ServiceState state = kvp::ServiceState::NotInstalled;
  kvp::queryServiceState("KVNSRV32", state);
  return state;
}

class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvp::startSockets());
    port_ = freePort();
  }
  void TearDown() override { kvp::stopSockets(); }
  uint16_t port_ = 0;
};

TEST_F(ServerProgram, TheServiceInstallsStartsPausesContinuesStopsAndUninstalls) {
  // The service manager is the machine's: tests that use it take turns.
  kvp::MachineLock turn("service-manager-tests", 120);
  ASSERT_TRUE(turn.held());
  removeService();
  // The service's port comes from the registry, as it has no switch.
  ASSERT_EQ(kvp::regWriteString(kServerKey, "Port", std::to_string(port_)), kvp::RegError::None);
  struct Cleanup {
    ~Cleanup() {
      removeService();
      kvp::regDeleteValue(kServerKey, "Port");
    }
  } cleanup;

  {
    Child install("-install");
    ASSERT_EQ(install.wait(60000), 0);
  }
  ASSERT_NE(serviceState(), kvp::ServiceState::NotInstalled);
  std::string text;
  EXPECT_EQ(kvp::regReadString("System\\CurrentControlSet\\Services\\KVNSRV32", "Description", text),
            kvp::RegError::None);
  EXPECT_EQ(text, "Provides access to Korvane data sources.");
  EXPECT_EQ(kvp::regReadString(kServerKey, "InstallPath", text), kvp::RegError::None);

  // An automatic-start service may already have been started by Wine.
  if (serviceState() != kvp::ServiceState::Running) kvp::startService("KVNSRV32");
  ASSERT_TRUE(within(30, [] { return serviceState() == kvp::ServiceState::Running; }));
  ASSERT_TRUE(within(30, [&] { return listening(port_); }));
  EXPECT_TRUE(serves(port_));

  EXPECT_TRUE(kvtest::controlTaken(kvp::pauseService, "KVNSRV32"));
  EXPECT_TRUE(within(30, [] { return serviceState() == kvp::ServiceState::Paused; }));
  EXPECT_TRUE(serves(port_));  // pausing changes only the reported state
  EXPECT_TRUE(kvtest::controlTaken(kvp::continueService, "KVNSRV32"));
  EXPECT_TRUE(within(30, [] { return serviceState() == kvp::ServiceState::Running; }));

  EXPECT_TRUE(kvtest::controlTaken(kvp::stopService, "KVNSRV32", true));
  EXPECT_TRUE(within(30, [] { return serviceState() == kvp::ServiceState::Stopped; }));
  EXPECT_TRUE(within(30, [&] { return !listening(port_); }));

  {
    Child uninstall("-uninstall");
    EXPECT_EQ(uninstall.wait(60000), 0);
  }
  EXPECT_TRUE(within(30, [] { return serviceState() == kvp::ServiceState::NotInstalled; }));
}

TEST_F(ServerProgram, WindowedModeShowsItsDialogUntilShutdown) {
  // Not while the service test starts the same program through Wine's
  // service manager, which may take one starting process for another.
  kvp::MachineLock turn("service-manager-tests", 120);
  ASSERT_TRUE(turn.held());
  HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  const bool display = probe != nullptr;
  if (probe != nullptr) DestroyWindow(probe);

  Child server("-port:" + std::to_string(port_));
  ASSERT_TRUE(server.started());
  if (!display) {
    // No display driver: the dialog cannot be made, so the start fails and
    // the program ends by itself.
    EXPECT_NE(server.wait(30000), 0);
    GTEST_SKIP() << "no display: the dialog is not shown";
  }
  ASSERT_TRUE(within(30, [&] { return listening(port_) || !server.running(); }));
  ASSERT_TRUE(server.running());
  EXPECT_TRUE(serves(port_));
  HWND dialog = nullptr;
  ASSERT_TRUE(within(30, [&] {
    dialog = FindWindowA(nullptr, "Korvane ODBC Server");
    return dialog != nullptr;
  }));
  PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);  // the Shutdown button
  EXPECT_EQ(server.wait(30000), 0);
  EXPECT_TRUE(within(30, [&] { return !listening(port_); }));
}

}  // namespace
