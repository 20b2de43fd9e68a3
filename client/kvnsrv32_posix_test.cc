// The real kvnsrv32 and kvnclient programs on a POSIX host, started as a
// user or systemd would: the windowed (foreground) mode, the service mode
// with its notifications, install and uninstall. Every wait is bounded and
// every child is killed on every path.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kvn_client.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

// Runs the built server and client as child processes and checks what can be seen from outside:
// output, exit statuses, the unit file, registry entries and notifications to systemd. The fixture
// points the programs at a private registry, unit folder and runtime folder through environment
// variables. posix_spawn passes environ on, so a variable must be set before the Child that needs
// it is made. A typical test starts a server, waits until its port accepts, talks to it through
// kvc, signals it and checks its exit status. Children are locals of the test body, so they are
// ended before the fixture's folder goes, also when an ASSERT returns early.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so callers can poll for output that has
// not been written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Port 0 lets the system choose a free port. The probe must be closed again before the number is
// handed out, or the server could not listen on it.
uint16_t freePort() {
  kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
  const uint16_t port = kvp::localPort(probe);
  kvp::closeListenSocket(probe);
  return port;
}

// A child program with its output in files; killed when the test ends.
class Child {
 public:
  // name becomes the name of the two output files. Children of one test need different names,
  // because O_TRUNC would empty the files of an earlier child with the same one.
  Child(const std::string& program, const std::vector<std::string>& args, const kvtest::TempDir& dir,
        const std::string& name) {
    out_ = dir.hostFile(name + ".out");
    err_ = dir.hostFile(name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into strings, which must not grow from here on: a reallocation would leave
    // them dangling. The list has to end with a null pointer.
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    // After a failed spawn pid_ is set back to 0, which the other methods take as "never started".
    // It must not reach kill, where 0 means the caller's whole process group.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (running()) {
      // SIGKILL cannot be caught or ignored, so a hung child ends too; the wait after it reaps the
      // process.
      kill(pid_, SIGKILL);
      wait(10000);
    }
  }
  bool started() const { return pid_ > 0; }
  // Not just a query: it reaps the child when it has ended. waitpid hands out a status only once,
  // so exited_ and code_ keep it for later calls. A child ended by a signal gets the code -1.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  // The exit status once the child ended within `ms`; -2 when it did not.
  int wait(int ms) {
    // Polls through running, which also collects the exit status. Besides the program's own status
    // the result can be -1, for a child that never started or was ended by a signal.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (running()) {
      if (Clock::now() > deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ ? code_ : -1;
  }
  // Asking running first avoids signalling a process ID that has been reaped and may belong to
  // another process by now.
  void signal(int number) {
    if (running()) kill(pid_, number);
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  pid_t pid_ = 0;
  bool exited_ = false;
  int code_ = -1;
  std::string out_, err_;
};

std::string program(const char* name) { return kvtest::helperProgram(name); }

// Waits until something accepts on `port` (or the child ended, or 30 s).
bool waitListening(Child& child, uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Testing the child as well makes a server that fails at its start show up at once and not after
  // 30 seconds.
  while (Clock::now() < deadline && child.running()) {
    kvp::SocketHandle probe = kvp::connectTo("127.0.0.1", port, 1000);
    if (probe != kvp::kInvalidSocket) {
      kvp::closeSocket(probe);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives a test its own folder, registry file and port, so that it touches neither the machine's
// settings nor those of another test.
class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvp::startSockets());
    registry_ = dir_.hostFile("registry.reg");
    setenv("KVN_REGISTRY", registry_.c_str(), 1);
    // The unit folder exists, as /etc/systemd/system does.
    ASSERT_EQ(mkdir(dir_.hostFile("units").c_str(), 0755), 0);
    setenv("KVN_SYSTEMD_UNIT_DIR", dir_.hostFile("units").c_str(), 1);
    setenv("KVN_SERVICE_RUNTIME_DIR", dir_.hostFile("run").c_str(), 1);
    // The test run may itself have been started with this variable set; the servers would inherit
    // it and send their notifications there.
    unsetenv("NOTIFY_SOCKET");
    // Has to follow the setenv of KVN_REGISTRY, so that the entry lands in the private registry
    // file the server will read. It is the entry behind the rights that the sign-ons below expect.
    kvp::regWriteString("Software\\Ostrel Ltd.\\Korvane ODBC Server\\Security", "*/*", "[A][RW][*][*]");
    port_ = freePort();
  }
  void TearDown() override { kvp::stopSockets(); }

  // A session that proves the server serves: environment, sign-on.
  void expectServes(uint16_t port) {
    kvc::Connection c;
    ASSERT_TRUE(kvc::connect(c, "127.0.0.1", port, 20000)) << c.problem;
    EXPECT_GT(kvc::allocEnv(c), 0);
    EXPECT_EQ(kvc::signOn(c, "ANY", "ONE", "", "C:\\DATA", "", "test"), 3);
    EXPECT_FALSE(c.broken) << c.problem;
  }

  kvtest::TempDir dir_;
  std::string registry_;
  uint16_t port_ = 0;
};

TEST_F(ServerProgram, WindowedModeRunsInTheForegroundUntilSigterm) {
  Child server(program("kvnsrv32"), {"-port:" + std::to_string(port_)}, dir_, "server");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(waitListening(server, port_)) << server.err();
  // The line follows the listening socket: a client may come in before it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.out().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.out(), "The Server is Running\n");
  expectServes(port_);

  // A second server on the same port says why and fails.
  Child second(program("kvnsrv32"), {"-P:" + std::to_string(port_)}, dir_, "second");
  EXPECT_NE(second.wait(30000), 0);
  EXPECT_NE(second.err().find("Unable to open socket " + std::to_string(port_) +
                              ". Another process may be using it."),
            std::string::npos)
      << second.err();
  EXPECT_NE(second.err().find("Unable to start ODBC Network Server"), std::string::npos);
  // The failed second start must not have disturbed the server that holds the port.
  expectServes(port_);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20000), 0);
  // After the exit nothing may accept on the port any more.
  kvc::Connection late;
  EXPECT_FALSE(kvc::connect(late, "127.0.0.1", port_, 2000));
}

TEST_F(ServerProgram, WithoutASwitchThePortComesFromTheRegistry) {
  // Written before the server starts, and as text, the form in which the registry holds the port.
  kvp::regWriteString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "Port", std::to_string(port_));
  Child server(program("kvnsrv32"), {}, dir_, "server");
  ASSERT_TRUE(waitListening(server, port_)) << server.err();
  expectServes(port_);
  server.signal(SIGINT);  // Ctrl-C
  EXPECT_EQ(server.wait(20000), 0);
}

TEST_F(ServerProgram, ServiceModeTellsSystemdWhenItIsReadyAndWhenItStops) {
  const std::string socketPath = dir_.hostFile("notify");
  // The test plays systemd's part: it binds a datagram socket and passes its path to the service
  // in NOTIFY_SOCKET.
  const int notify = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the length is checked before strcpy. The comparison is
  // strict because the terminating zero needs a place as well.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Without this bound recv would block for good if the service sent nothing. After 30 seconds it
  // returns -1, which ends the loop in expectNotice.
  timeval bound = {30, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);

  // Reads notifications until one holds `what` (bounded by the time-out).
  auto expectNotice = [&](const std::string& what) {
    for (int i = 0; i < 10; ++i) {
      char text[512];
      // One byte is kept back for the terminating zero written below.
      const ssize_t got = recv(notify, text, sizeof text - 1, 0);
      if (got <= 0) break;
      text[got] = 0;
      // Notices that do not match are consumed and lost, so the expectations must be stated in the
      // order in which the service sends them.
      if (std::string(text).find(what) != std::string::npos) return true;
    }
    return false;
  };

  Child service(program("kvnsrv32"), {"-SERVICE", "-port:" + std::to_string(port_)}, dir_, "service");
  // The service got its copy of the environment when it was spawned, so removing the variable here
  // affects only later children.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(expectNotice("READY=1"));
  ASSERT_TRUE(waitListening(service, port_)) << service.err();
  expectServes(port_);
  service.signal(SIGTERM);
  EXPECT_TRUE(expectNotice("STOPPING=1"));
  // The dispatcher's return ends the program with 1, as on Windows.
  EXPECT_EQ(service.wait(20000), 1);
  close(notify);
}

TEST_F(ServerProgram, InstallWritesTheUnitAndTheServiceEntryAndUninstallRemovesThem) {
  Child install(program("kvnsrv32"), {"-install"}, dir_, "install");
  ASSERT_EQ(install.wait(30000), 0) << install.err();
  const std::string unit = readFile(dir_.hostFile("units") + "/kvnsrv32.service");
  EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Korvane ODBC Service"), std::string::npos) << unit;
  EXPECT_NE(unit.find(program("kvnsrv32")), std::string::npos) << unit;
  EXPECT_NE(unit.find("-SERVICE"), std::string::npos) << unit;
  std::string text;
  ASSERT_EQ(kvp::regReadString("System\\CurrentControlSet\\Services\\KVNSRV32", "Description", text),
            kvp::RegError::None);
  EXPECT_EQ(text, "Provides access to Korvane data sources.");
  ASSERT_EQ(kvp::regReadString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "InstallPath", text),
            kvp::RegError::None);
  EXPECT_EQ(text, program("kvnsrv32"));

  // A second install changes nothing and still ends with 0.
  kvp::regWriteString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "InstallPath", "/elsewhere/kvnsrv32");
  // The path was changed to a marker just before, so a second install that rewrote the entry would
  // show. The different spelling of the switch also checks that its case does not matter.
  Child again(program("kvnsrv32"), {"-Install"}, dir_, "again");
  EXPECT_EQ(again.wait(30000), 0);
  EXPECT_EQ(readFile(dir_.hostFile("units") + "/kvnsrv32.service"), unit);
  kvp::regReadString("Software\\Ostrel Ltd.\\Korvane ODBC Server", "InstallPath", text);
  EXPECT_EQ(text, "/elsewhere/kvnsrv32");

  Child uninstall(program("kvnsrv32"), {"-UNINSTALL"}, dir_, "uninstall");
  EXPECT_EQ(uninstall.wait(30000), 0);
  EXPECT_EQ(access((dir_.hostFile("units") + "/kvnsrv32.service").c_str(), F_OK), -1);
  EXPECT_EQ(kvp::regKeyExists("System\\CurrentControlSet\\Services\\KVNSRV32"), kvp::RegError::NotFound);
}

TEST_F(ServerProgram, KvnclientSignsOnDumpsAndReportsItsExitStatuses) {
  Child server(program("kvnsrv32"), {"-port:" + std::to_string(port_)}, dir_, "server");
  ASSERT_TRUE(waitListening(server, port_)) << server.err();
  const std::string port = std::to_string(port_);
  const std::string file = dir_.hostFile("CLIENT.DAT");

  // --help is answered during parsing, so this child makes no connection to the server.
  Child help(program("kvnclient"), {"--help"}, dir_, "help");
  EXPECT_EQ(help.wait(30000), 0);
  EXPECT_NE(help.out().find("usage: kvnclient"), std::string::npos);
  // The server is up and the port is right, so 2 can come only from the unknown command, which is
  // rejected before connecting.
  Child usage(program("kvnclient"), {"--port", port, "frobnicate"}, dir_, "usage");
  EXPECT_EQ(usage.wait(30000), 2);
  Child signon(program("kvnclient"), {"--port", port, "--user", "JOE", "signon"}, dir_, "signon");
  EXPECT_EQ(signon.wait(30000), 0) << signon.err();
  EXPECT_NE(signon.out().find("rights 3"), std::string::npos) << signon.out();
  // CLIENT.DAT is never created. The sign-on succeeds and the open fails, so the client reports
  // the library's error number and ends with 1, not with 3.
  Child missing(program("kvnclient"), {"--port", port, "info", file}, dir_, "missing");
  EXPECT_EQ(missing.wait(30000), 1);
  EXPECT_NE(missing.err().find("error 33"), std::string::npos) << missing.err();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20000), 0);
  // With the server gone the connection itself fails, which is the case for status 3; --timeout
  // keeps the attempt well within the 30 seconds waited for the child.
  Child nobody(program("kvnclient"), {"--port", port, "--timeout", "5", "signon"}, dir_, "nobody");
  EXPECT_EQ(nobody.wait(30000), 3);
}

}  // namespace
