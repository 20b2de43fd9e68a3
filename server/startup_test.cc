// Command-line dispatch and port resolution of kvnsrv32.
#include "server/startup.h"

#include <gtest/gtest.h>

#include <string>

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
  const std::string longLine = std::string(300, 'x') + " -P:3000";
  EXPECT_EQ(kvsrv::portFromSwitch(kvsrv::portSearchCopy(longLine)), 0);
  EXPECT_EQ(kvsrv::portSearchCopy(longLine).size(), 255u);
}

TEST(ServiceEntryTest, TheCommandLineQuotesTheProgramPath) {
  const kvsrv::ServiceEntry entry = kvsrv::serverServiceEntry("C:\\Program Files\\kvn\\kvnsrv32.exe");
  EXPECT_EQ(entry.name, "KVNSRV32");
  EXPECT_EQ(entry.displayName, "Korvane ODBC Service");
  EXPECT_EQ(entry.description, "Provides access to Korvane data sources.");
  EXPECT_EQ(entry.commandLine, "\"C:\\Program Files\\kvn\\kvnsrv32.exe\" -SERVICE");
}

}  // namespace
