// Start-up of kvnsrv32: the command line decides between installing the
// service, removing it, running as the service and the windowed mode; the
// port comes from the command line, the registry value "Port" or the
// default 20222.
//
// The command line is the program's arguments without the program name (on
// POSIX hosts: the arguments joined by single spaces). Switches are found as
// substrings, as the server has always done: "-i"/"-I" install, "-u"/"-U"
// uninstall, "-SERVICE"/"-service" the service mode, anything else the
// windowed mode; the port is the number after "-P:", "-p:", "-PORT:" or
// "-port:", its low 16 bits kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/listener.h"

namespace kvsrv {

enum class RunMode { Install, Uninstall, Service, Windowed };

constexpr uint16_t kDefaultPort = 20222;
extern const char kServiceName[];     // "KVNSRV32"

RunMode chooseRunMode(const std::string& commandLine);

// The first 255 characters of the command line, the only part searched for
// a port switch.
std::string portSearchCopy(const std::string& commandLine);

// Decimal conversion as the server's runtime does it: leading spaces and a
// sign allowed, stops at the first non-digit; the low 16 bits are kept.
uint16_t convertPortNumber(const char* text);

// The port switch in `text`, or 0 when there is none (or it says 0).
uint16_t portFromSwitch(const std::string& text);

// `switchPort` when non-zero, else the registry value "Port" under the
// server key, else 20222.
uint16_t resolvePort(uint16_t switchPort);

// The listener's settings under the server key (server_settings.h):
// "MaxConnections" (default 4096), "ListenAddress" (default: every address)
// and "IdleTimeout" in seconds (default 60, 0 none). `interactive` as the run
// mode needs it; the connection routine is left for the run mode to set.
ListenerOptions readListenerOptions(bool interactive);

// The service entry the server installs: "KVNSRV32", "Korvane ODBC
// Service", its description and the command line "\"<path>\" -SERVICE".
struct ServiceEntry {
  std::string name, displayName, description, commandLine;
};
ServiceEntry serverServiceEntry(const std::string& programPath);

// Install and uninstall runs: failures are silent. Installing also stores
// the program's path as "InstallPath" under the server key when that value
// is missing.
void installServerService();
void uninstallServerService();

// The full path of the running program.
std::string programPath();

// The command line without the program name: on Windows the process's own
// command line as typed; elsewhere the arguments joined by single spaces.
std::string programCommandLine(int argc, char** argv);

// The program: mode dispatch; the result is the exit code.
int serverMain(const std::string& commandLine);

// The run modes (windowed_mode_*.cc, service_mode.cc).
int runWindowedMode(const std::string& portCopy);
int runServiceMode(const std::string& portCopy);

// The migration of permission entries, run at every start before the mode
// is chosen.
void migrateServerSecurity();

// The routine of every connection's thread in the real server: the
// connection record, the request loop, the close.
void serveConnection(kvp::SocketHandle socket);

}  // namespace kvsrv
