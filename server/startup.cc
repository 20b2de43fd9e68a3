#include "server/startup.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "platform/service.h"

namespace kvsrv {

const char kServerKeyPath[] = "Software\\Ostrel Ltd.\\Korvane ODBC Server";
const char kServiceName[] = "KVNSRV32";

namespace {

bool containsAny(const std::string& text, const char* a, const char* b) {
  return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

// A setting that may be stored as a text or a number; false when absent or
// not a number.
bool readNumberSetting(const char* name, uint32_t& number) {
  kvp::RegValue value;
  if (kvp::regReadValue(kServerKeyPath, name, value) != kvp::RegError::None) return false;
  if (value.type == kvp::RegType::Dword) {
    number = value.number;
    return true;
  }
  if (value.type != kvp::RegType::String) return false;
  const char* text = value.text.c_str();
  while (*text == ' ') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  number = parsed > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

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
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint32_t>(*text++ - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

uint16_t portFromSwitch(const std::string& text) {
  for (const char* name : {"-P:", "-p:", "-PORT:", "-port:"}) {
    const size_t at = text.find(name);
    if (at != std::string::npos) return convertPortNumber(text.c_str() + at + std::strlen(name));
  }
  return 0;
}

uint16_t resolvePort(uint16_t switchPort) {
  uint16_t port = switchPort;
  if (port == 0) {
    std::string text;
    if (kvp::regReadString(kServerKeyPath, "Port", text) == kvp::RegError::None) {
      if (text.size() > 256) text.resize(256);
      port = convertPortNumber(text.c_str());
    }
  }
  return port == 0 ? kDefaultPort : port;
}

ListenerOptions readListenerOptions(bool interactive) {
  ListenerOptions result;
  result.interactive = interactive;
  uint32_t number = 0;
  if (readNumberSetting("MaxConnections", number) && number > 0) result.maxConnections = number;
  if (readNumberSetting("IdleTimeout", number)) {
    result.idleTimeoutMs = number > 2000000 ? 2000000000 : static_cast<int>(number * 1000);
  }
  std::string address;
  if (kvp::regReadString(kServerKeyPath, "ListenAddress", address) == kvp::RegError::None) {
    result.address = address;
  }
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
  if (kvp::regReadString(kServerKeyPath, "InstallPath", existing) == kvp::RegError::NotFound) {
    kvp::regWriteString(kServerKeyPath, "InstallPath", path);
  }
}

void uninstallServerService() { kvp::uninstallService(kServiceName); }

}  // namespace kvsrv
