// Command-line dispatch and port resolution of kvnsrv32.
#include "server/startup.h"

#include <gtest/gtest.h>

#include <string>

#include "server/server_settings.h"
#include "server/wire_test_support.h"
#include "testing/temp_dir.h"

namespace {

using kvsrv::RunMode;

TEST(RunModeTest, SwitchesAreFoundAsSubstringsInTheirOrder) {
  const struct {
    const char* commandLine;
    RunMode mode;
  } cases[] = {
      {"-install", RunMode::Install},      {"-Install", RunMode::Install},
      {"-UNINSTALL", RunMode::Uninstall},  {"-uninstall", RunMode::Uninstall},
      {"-SERVICE", RunMode::Service},      {"-service -port:3000", RunMode::Service},
      {"-SERVICE -install", RunMode::Install},
      {"-serv", RunMode::Windowed},        {"", RunMode::Windowed},
      {"-", RunMode::Windowed},            {"-P:3000", RunMode::Windowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvsrv::chooseRunMode(c.commandLine), c.mode) << c.commandLine;
  }
}

// 68536 - 65536 leaves 3000, and 4294967297 is 2^32 + 1, which wraps to 1. "-p:1 -P:2" gives 2
// because the capital spelling is searched for first.
TEST(PortSwitchTest, NumbersAfterTheSwitchKeepTheirLow16Bits) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"-P:3000", 3000},   {"-port:3000", 3000},    {"-p: 3000", 3000}, {"-PORT:+3000x", 3000},
      {"-P:68536", 3000},  {"-P:-1", 65535},        {"-P:abc", 0},      {"-service", 0},
      {"-p:1 -P:2", 2},    {"-P:4294967297", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kvsrv::portFromSwitch(c.text), c.port) << c.text;
}

TEST(PortSwitchTest, OnlyTheFirst255CharactersAreSearched) {
  // The switch starts at index 301, well behind the cut at 255.
  const std::string longLine = std::string(300, 'x') + " -P:3000";
  EXPECT_EQ(kvsrv::portFromSwitch(kvsrv::portSearchCopy(longLine)), 0);
  EXPECT_EQ(kvsrv::portSearchCopy(longLine).size(), 255u);
}

TEST(ServiceEntryTest, TheCommandLineQuotesTheProgramPath) {
  // The space in "Program Files" is what makes the quotes necessary: unquoted, the path could be
  // split there.
  const kvsrv::ServiceEntry entry = kvsrv::serverServiceEntry("C:\\Program Files\\kvn\\kvnsrv32.exe");
  EXPECT_EQ(entry.name, "KVNSRV32");
  EXPECT_EQ(entry.displayName, "Korvane ODBC Service");
  EXPECT_EQ(entry.description, "Provides access to Korvane data sources.");
  EXPECT_EQ(entry.commandLine, "\"C:\\Program Files\\kvn\\kvnsrv32.exe\" -SERVICE");
}

}  // namespace

namespace {

TEST(ResolvePortTest, TheSwitchThenTheRegistryThenTheDefault) {
  // Declared before the registry is set up, as on POSIX the registry file lies in this directory.
  kvtest::TempDir dir;
  kvstest::useTestRegistry(dir);
  EXPECT_EQ(kvsrv::resolvePort(0), 20222);  // no server key
  ASSERT_EQ(kvp::regWriteString(kvs::serverKey(), "Port", "3000"), kvp::RegError::None);
  EXPECT_EQ(kvsrv::resolvePort(0), 3000);
  EXPECT_EQ(kvsrv::resolvePort(4000), 4000);
  // Each write replaces the Port value of the step before; a stored 0 counts as no port at all.
  kvp::regWriteString(kvs::serverKey(), "Port", "0");
  EXPECT_EQ(kvsrv::resolvePort(0), 20222);
  // The leading space is skipped and the trailing one ends the number.
  kvp::regWriteString(kvs::serverKey(), "Port", " 68536 ");
  EXPECT_EQ(kvsrv::resolvePort(0), 3000);

  // The listener's own settings, with their defaults.
  kvsrv::ListenerOptions options = kvsrv::readListenerOptions(false);
  EXPECT_EQ(options.maxConnections, 4096u);
  EXPECT_EQ(options.idleTimeoutMs, 60000);
  EXPECT_EQ(options.address, "");
  // One setting is stored as text and the next as a number, so both kinds are shown to be
  // accepted.
  kvp::regWriteString(kvs::serverKey(), "MaxConnections", "12");
  kvp::regWriteDword(kvs::serverKey(), "IdleTimeout", 5);
  kvp::regWriteString(kvs::serverKey(), "ListenAddress", "127.0.0.1");
  options = kvsrv::readListenerOptions(true);
  EXPECT_EQ(options.maxConnections, 12u);
  // Stored in seconds, handed to the listener in milliseconds.
  EXPECT_EQ(options.idleTimeoutMs, 5000);
  EXPECT_EQ(options.address, "127.0.0.1");
  EXPECT_TRUE(options.interactive);
  kvstest::dropTestRegistry();
}

}  // namespace
