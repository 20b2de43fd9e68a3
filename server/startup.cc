/*
 * Turns the command line and the registry into the choices the server starts with: run mode, port,
 * listener limits and service entry. For the port, the windowed modes pass the cut command line
 * through portFromSwitch to resolvePort, where 0 means "not given" and leads on to the registry
 * and then the default. Port texts from both sources share one conversion, so they follow the same
 * rules. The installed service's command line carries the switch that chooseRunMode later
 * recognises.
 */
#include "server/startup.h"

#include <cstring>

#include "platform/registry.h"
#include "platform/service.h"
#include "server/server_settings.h"

namespace kvsrv {

const char kServiceName[] = "KVNSRV32";

namespace {

bool containsAny(const std::string& text, const char* a, const char* b) {
  return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

}  // namespace

// The order of the tests is the precedence, so install wins over any other switch on the line.
// Only the two spellings of each are known: "-Service" ends in the windowed mode.
RunMode chooseRunMode(const std::string& commandLine) {
  const size_t length = commandLine.size();
  if (length >= 2 && containsAny(commandLine, "-i", "-I")) return RunMode::Install;
  if (length >= 2 && containsAny(commandLine, "-u", "-U")) return RunMode::Uninstall;
  if (length >= 8 && containsAny(commandLine, "-SERVICE", "-service")) return RunMode::Service;
  return RunMode::Windowed;
}

std::string portSearchCopy(const std::string& commandLine) { return commandLine.substr(0, 255); }

uint16_t convertPortNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned, so overflow wraps modulo 2^32 and the low 16 bits stay right. Text without digits
  // gives 0.
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint32_t>(*text++ - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

uint16_t portFromSwitch(const std::string& text) {
  // Spellings are tried in this order, whatever their position in the text, and the first one
  // present decides even if its number is 0.
  for (const char* name : {"-P:", "-p:", "-PORT:", "-port:"}) {
    const size_t at = text.find(name);
    if (at != std::string::npos) return convertPortNumber(text.c_str() + at + std::strlen(name));
  }
  return 0;
}

uint16_t resolvePort(uint16_t switchPort) {
  uint16_t port = switchPort;
  if (port == 0) {
    // A text as the applet writes it; a number is taken as well.
    kvp::RegValue value;
    if (kvp::regReadValue(kvs::serverKey(), kvs::kSettingPort, value) == kvp::RegError::None) {
      if (value.type == kvp::RegType::Dword) {
        port = static_cast<uint16_t>(value.number);
      } else if (value.type == kvp::RegType::String) {
        std::string text = value.text.substr(0, 256);
        port = convertPortNumber(text.c_str());
      }
    }
  }
  // A stored 65536 is cut to 0 and so ends in the default too.
  return port == 0 ? kDefaultPort : port;
}

ListenerOptions readListenerOptions(bool interactive) {
  ListenerOptions result;
  result.interactive = interactive;
  result.maxConnections =
      kvs::readServerNumber(kvs::kSettingMaxConnections, kvs::kDefaultMaxConnections, 1, 0x7FFFFFFF);
  // 0 seconds: no idle limit.
  const uint32_t idleSeconds =
      kvs::readServerNumber(kvs::kSettingIdleTimeout, kvs::kDefaultIdleTimeoutSeconds, 0, 2000000);
  // The upper bound of 2000000 seconds gives 2000000000 ms, which still fits a 32-bit int.
  result.idleTimeoutMs = static_cast<int>(idleSeconds * 1000);
  result.address = kvs::readServerText(kvs::kSettingListenAddress, "");
  return result;
}

ServiceEntry serverServiceEntry(const std::string& path) {
  return ServiceEntry{kServiceName, "Korvane ODBC Service", "Provides access to Korvane data sources.",
                      "\"" + path + "\" -SERVICE"};
}

void installServerService() {
  const std::string path = programPath();
  const ServiceEntry entry = serverServiceEntry(path);
  kvp::ServiceConfig config;
  config.name = entry.name;
  config.displayName = entry.displayName;
  config.description = entry.description;
  config.commandLine = entry.commandLine;
  config.startType = kvp::kServiceAutoStart;
  kvp::installService(config);
  std::string existing;
  // A path already stored is kept, and a read that fails for another reason writes nothing.
  if (kvp::regReadString(kvs::serverKey(), "InstallPath", existing) == kvp::RegError::NotFound) {
    kvp::regWriteString(kvs::serverKey(), "InstallPath", path);
  }
}

void uninstallServerService() { kvp::uninstallService(kServiceName); }

}  // namespace kvsrv
