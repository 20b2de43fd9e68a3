// Server settings from the registry.
#include "server/server_settings.h"

#include <cstdlib>

#include "platform/registry.h"
#include "server/text_compare.h"

namespace kvs {

namespace {

// Builds the registry paths of the server's settings and reads single values from them. The root
// kept here is shared by all four key functions, so changing it moves every later read at once.
// Nothing is cached, so a changed value counts from the next read.
std::string& registryRoot() {
  static std::string root;
  return root;
}

std::string rooted(const char* path) { return registryRoot().empty() ? path : registryRoot() + "\\" + path; }

}  // namespace

std::string serverKey() { return rooted("Software\\Ostrel Ltd.\\Korvane ODBC Server"); }
std::string securityKey() { return rooted("Software\\Ostrel Ltd.\\Korvane ODBC Server\\Security"); }
std::string earlierServerKey() { return rooted("Software\\Brannock Ltd.\\Korvane ODBC Server"); }
std::string earlierSecurityKey() { return rooted("Software\\Brannock Ltd.\\Korvane ODBC Server\\Security"); }

void setRegistryRootForTesting(const std::string& root) { registryRoot() = root; }

const char* const kSettingPort = "Port";
const char* const kSettingIdleTimeout = "IdleTimeout";
const char* const kSettingMaxRequest = "MaxRequestBytes";
const char* const kSettingMaxConnections = "MaxConnections";
const char* const kSettingListenAddress = "ListenAddress";
const char* const kSettingAllowUnlisted = "AllowUnlisted";

// Digits only: "60" gives 60, while "60s", "-1" or an empty text give the fallback.
uint32_t readServerNumber(const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  kvp::RegValue value;
  if (kvp::regReadValue(serverKey(), name, value) != kvp::RegError::None) return fallback;
  uint64_t number = 0;
  if (value.type == kvp::RegType::Dword) {
    number = value.number;
  } else if (value.type == kvp::RegType::String) {
    const std::string& t = value.text;
    // Ten digits are enough for any 32-bit number, and the largest, 9999999999, cannot overflow
    // the 64-bit sum.
    if (t.empty() || t.size() > 10) return fallback;
    for (char c : t) {
      if (c < '0' || c > '9') return fallback;
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
  } else {
    return fallback;
  }
  // Checked in 64 bits before the cast, so a large text cannot wrap into the range. Values outside
  // are not clamped: 0 with a low of 1 gives the fallback.
  if (number < low || number > high) return fallback;
  return static_cast<uint32_t>(number);
}

std::string readServerText(const char* name, const std::string& fallback) {
  std::string text;
  if (kvp::regReadString(serverKey(), name, text) != kvp::RegError::None) return fallback;
  return text;
}

bool unlistedUsersAllowed() { return equalsNoCase(readServerText(kSettingAllowUnlisted, ""), "TRUE"); }

}  // namespace kvs
