// Sign-on and the permission entries that decide a connection's rights.
//
// Permission entries are text values of the key the Security key
// (server_settings.h), named user "/" company ("*" for any) and holding
// "[" access "][" mode "][" dictionary list "][" settings list "]". They
// are read afresh at every sign-on, so changes take effect at once.
#pragma once

#include <cstdint>
#include <string>

#include "server/net_conn.h"

namespace kvs {

// Rights: -1 no Security key or no entry for the user; 0 denied; else the
// bits below.
constexpr int32_t kRightsUnlisted = -1;
constexpr int32_t kRightDataRead = 0x001;
constexpr int32_t kRightDataWrite = 0x002;
constexpr int32_t kRightSettingsRead = 0x100;
constexpr int32_t kRightSettingsWrite = 0x200;

// The fields of a permission entry's data as sign-on reads them: the access
// letter is the byte after the first "[" (empty when there is none); the
// mode runs from three bytes further up to the next "]" (or the end), and
// the dictionary and settings lists each from two bytes after the "]"
// before them. False, with every field empty, when the data holds no "[".
struct EntryFields {
  std::string access;
  std::string mode;
  std::string dictionaries;
  std::string settings;
};
bool splitEntryData(const std::string& data, EntryFields& fields);

// The rights of a user at a company for a data dictionary path and a
// settings file path (either may be empty: it then matches nothing).
// Reads the registry.
int32_t checkPermissions(const char* user, const char* company, const char* dictionaryPath,
                         const char* settingsPath);

// Run once at every start of the server, before any connection: creates
// the Security key from the earlier product's key when it does not exist,
// and imports the earlier entries again when SecurityDefault says "TRUE".
// Failures are silent.
void migrateSecuritySettings();

// Whether the connection's rights let it carry out file and host requests
// at all, and record writes.
bool rightsAllowWork(const NetConn& conn);
bool rightsAllowWrite(const NetConn& conn);

}  // namespace kvs
