// The server's settings: values under the server key of the registry
// (platform/registry.h), read afresh each time they are asked for.
//
// Numbers may be stored as REG_DWORD or as decimal text; a value that is
// missing, unreadable or out of range gives the default.
#pragma once

#include <cstdint>
#include <string>

namespace kvs {

// Registry key paths (under HKEY_LOCAL_MACHINE):
//   server key    "Software\Ostrel Ltd.\Korvane ODBC Server"
//   Security key  the server key's subkey "Security" (permission entries)
//   the earlier product's server key "Software\Brannock Ltd.\Korvane ODBC
//   Server" and its Security key, read only by the migration.
std::string serverKey();
std::string securityKey();
std::string earlierServerKey();
std::string earlierSecurityKey();

// Tests: puts every key above below `root` ("" restores the real paths).
// Call before any connection exists.
void setRegistryRootForTesting(const std::string& root);

// Value names under kServerKey.
extern const char* const kSettingPort;            // TCP port, default 20222
extern const char* const kSettingIdleTimeout;     // seconds without a request, default 60
extern const char* const kSettingMaxRequest;      // largest request body in bytes, default 16 MiB
extern const char* const kSettingMaxConnections;  // default 4096
extern const char* const kSettingListenAddress;   // default "" (every address)
extern const char* const kSettingAllowUnlisted;   // "TRUE": unlisted users may work

constexpr uint32_t kDefaultIdleTimeoutSeconds = 60;
constexpr uint32_t kDefaultMaxRequestBytes = 16u * 1024u * 1024u;
constexpr uint32_t kDefaultMaxConnections = 4096;

// A number setting of the server key within [low, high], else `fallback`.
uint32_t readServerNumber(const char* name, uint32_t fallback, uint32_t low, uint32_t high);

// A text setting of the server key, or `fallback`.
std::string readServerText(const char* name, const std::string& fallback);

// Whether a sign-on that matches no permission entry may work: the text
// "TRUE" (any case) in kSettingAllowUnlisted.
bool unlistedUsersAllowed();

}  // namespace kvs
