// Sign-on: matching permission entries, and their migration at start.
#include "server/sign_on.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "server/field_codec.h"
#include "server/handlers.h"
#include "server/server_settings.h"
#include "server/text_compare.h"

namespace kvs {
namespace {

// A name must stay below this size, so at most 191 characters are looked up. A 67-character user
// with a 127-character company makes 195 and is passed over.
constexpr size_t kValueNameArea = 192;
constexpr size_t kEntryDataLimit = 1024;
constexpr const char* kSecurityDefault = "SecurityDefault";

// Sign-on request destinations.
constexpr uint32_t kUserSize = 68;
constexpr uint32_t kCompanySize = 128;
constexpr uint32_t kThirdSize = 64;
constexpr uint32_t kPathSize = 128;
constexpr uint32_t kIdentitySize = 128;

// The data of the first permission entry that exists for the user, in the
// order of lookup. False when none exists.
bool findEntry(const std::string& user, const std::string& company, std::string& data) {
  const std::string names[4] = {user + "/" + company, user + "/*", "*/" + company, "*/*"};
  for (const std::string& name : names) {
    if (name.size() >= kValueNameArea) continue;  // no such name fits a value name
    kvp::RegValue value;
    if (kvp::regReadValue(securityKey(), name, value) != kvp::RegError::None) continue;
    // An entry that holds no text counts as an entry with empty data.
    data = value.type == kvp::RegType::String ? value.text : std::string();
    // The cut can fall inside a list; bracketText then takes what is left up to the end of the
    // data.
    if (data.size() > kEntryDataLimit) data.resize(kEntryDataLimit);
    return true;
  }
  return false;
}

// The text from `from` up to the next "]" (or the end); `next` is the index
// of that "]" (or npos).
std::string bracketText(const std::string& data, size_t from, size_t& next) {
  // Short data such as "[A]" puts the mode's start at 4, past its 3 bytes, where substr would
  // throw.
  if (from >= data.size()) {
    next = std::string::npos;
    return std::string();
  }
  next = data.find(']', from);
  return data.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

// Elements are compared whole, ignoring case, with no trimming and no prefix match: C:\DATA does
// not match an element C:\DATA\DD. A star anywhere in the list matches every path except the empty
// one, which is turned away first.
bool listMatches(const std::string& list, const char* path) {
  const size_t pathLength = std::strlen(path);
  if (pathLength == 0) return false;
  if (list.find('*') != std::string::npos) return true;
  size_t start = 0;
  // In ";E:\DD" the first element is empty and cannot equal a non-empty path; the second runs from
  // 1 to 6. The last step sets start to 7, past the size, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (equalsNoCase(list.data() + start, end - start, path, pathLength)) return true;
    start = end + 1;
  }
  return false;
}

bool startsWithRW(const std::string& mode) {
  return mode.size() >= 2 && foldCase(mode[0]) == 'R' && foldCase(mode[1]) == 'W';
}

// Copies every value of `from` into `to` under the same name; stops at the
// first failing write. Nothing is copied when either key is missing.
void copyValues(const std::string& from, const std::string& to) {
  if (kvp::regKeyExists(from) != kvp::RegError::None || kvp::regKeyExists(to) != kvp::RegError::None) return;
  std::vector<kvp::RegValue> values;
  if (kvp::regListValues(from, values) != kvp::RegError::None) return;
  for (const kvp::RegValue& v : values) {
    kvp::RegError e = kvp::RegError::None;
    if (v.type == kvp::RegType::String) {
      e = kvp::regWriteString(to, v.name, v.text);
    } else if (v.type == kvp::RegType::Dword) {
      e = kvp::regWriteDword(to, v.name, v.number);
    } else {
      continue;  // a kind this layer cannot read cannot be copied whole
    }
    if (e != kvp::RegError::None) return;
  }
}

}  // namespace

// In "[A][RW][C:\DD][*]" the access letter is at 1, the mode at 4 to 5, the dictionaries start at
// 8 and the settings at 15. The fixed step of 4 to the mode relies on a one-letter access field.
bool splitEntryData(const std::string& data, EntryFields& fields) {
  fields = EntryFields();
  const size_t open = data.find('[');
  if (open == std::string::npos) return false;
  if (open + 1 < data.size()) fields.access = data.substr(open + 1, 1);
  size_t next = std::string::npos;
  fields.mode = bracketText(data, open + 4, next);
  // Without the npos test, next + 2 would wrap round to 1 and read the front of the data again. A
  // missing "]" therefore leaves the later fields empty.
  if (next != std::string::npos) fields.dictionaries = bracketText(data, next + 2, next);
  if (next != std::string::npos) fields.settings = bracketText(data, next + 2, next);
  return true;
}

// Separates "no entry" (-1) from "an entry that grants nothing" (0), because only the first can be
// let in by the setting for unlisted users. Mode RW with both lists matching gives 0x001 + 0x002 +
// 0x100 + 0x200 = 0x303; if only the settings match, it gives 0x300.
int32_t checkPermissions(const char* user, const char* company, const char* dictionaryPath,
                         const char* settingsPath) {
  const std::string u = user[0] == 0 ? "*" : user;
  const std::string c = company[0] == 0 ? "*" : company;
  if (kvp::regKeyExists(securityKey()) != kvp::RegError::None) return kRightsUnlisted;
  std::string data;
  if (!findEntry(u, c, data)) return kRightsUnlisted;
  // An entry without usable data still denies; it does not fall back to a broader entry.
  if (data.empty()) return 0;
  EntryFields fields;
  if (!splitEntryData(data, fields)) return 0;
  if (!fields.access.empty() && foldCase(fields.access[0]) == 'D') return 0;
  const bool dictionaryMatch = listMatches(fields.dictionaries, dictionaryPath);
  const bool settingsMatch = listMatches(fields.settings, settingsPath);
  if (!dictionaryMatch && !settingsMatch) return 0;
  const bool readWrite = startsWithRW(fields.mode);
  int32_t rights = 0;
  if (dictionaryMatch) rights |= kRightDataRead | (readWrite ? kRightDataWrite : 0);
  if (settingsMatch) rights |= kRightSettingsRead | (readWrite ? kRightSettingsWrite : 0);
  return rights;
}

void migrateSecuritySettings() {
  if (kvp::regKeyExists(securityKey()) != kvp::RegError::None) {
    // The key has to exist before the copy, since copyValues does nothing when its target is
    // missing.
    if (kvp::regCreateKey(securityKey()) != kvp::RegError::None) return;
    copyValues(earlierSecurityKey(), securityKey());
    copyValues(earlierServerKey(), serverKey());
    // Written after the copy, so it replaces any SecurityDefault brought over from the earlier key
    // and the next start does not import again.
    kvp::regWriteString(securityKey(), kSecurityDefault, "FALSE");
    return;
  }
  std::string flag;
  if (kvp::regReadString(securityKey(), kSecurityDefault, flag) != kvp::RegError::None) return;
  if (flag.size() > 255) flag.resize(255);
  if (!equalsNoCase(flag, "TRUE")) return;
  // Entries of the same name are overwritten, while entries found only in the current key stay.
  // The server settings are not imported a second time.
  copyValues(earlierSecurityKey(), securityKey());
  kvp::regWriteString(securityKey(), kSecurityDefault, "FALSE");
}

bool rightsAllowWork(const NetConn& conn) {
  if (conn.accessRights == kRightsUnlisted) return conn.unlistedAllowed;
  return conn.accessRights > 0;
}

bool rightsAllowWrite(const NetConn& conn) {
  if (!rightsAllowWork(conn)) return false;
  // A negative value that passed the test above belongs to an unlisted user who was let in, and
  // such a user may also write. Rights of 0x300 allow work but no record writes.
  return conn.accessRights < 0 || (conn.accessRights & kRightDataWrite) != 0;
}

void handleSignOn(NetConn& conn) {
  char user[kUserSize];
  char company[kCompanySize];
  char third[kThirdSize];
  char dictionary[kPathSize];
  char settings[kPathSize];
  char identity[kIdentitySize];
  getString(conn, user, sizeof user);
  getString(conn, company, sizeof company);
  // Read only to move past it: the strings are taken in the order they arrive, so leaving this one
  // out would shift all that follow.
  getString(conn, third, sizeof third);
  getString(conn, dictionary, sizeof dictionary);
  getString(conn, settings, sizeof settings);
  getString(conn, identity, sizeof identity);
  int32_t rights = 0;
  if (!conn.badRequest) {
    std::memcpy(conn.clientIdentity, identity, sizeof conn.clientIdentity);
    rights = checkPermissions(user, company, dictionary, settings);
  }
  // A malformed request stores 0 here, which also replaces the rights of an earlier sign-on.
  conn.accessRights = rights;
  conn.unlistedAllowed = rights == kRightsUnlisted && unlistedUsersAllowed();
  resetReply(conn);
  putShort(conn, rights);
}

}  // namespace kvs
