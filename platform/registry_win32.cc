// The registry on Windows: HKEY_LOCAL_MACHINE through advapi32 (and shlwapi
// for deleting a whole key).
#include "platform/registry.h"

#include <windows.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "platform/registry_file.h"

namespace kvp {
namespace {

// Larger values are not settings; they are refused rather than read.
constexpr DWORD kMaxValueBytes = 1024 * 1024;

// One message per thread, replaced by each failure and left alone by success. Read it right after
// a call has failed, because after a successful call it still holds the text of an older failure.
thread_local std::string failureMessage;

// Turns a system status into a RegError and, on failure, records `what` with the number, for
// example "cannot open key X (system error 5)". Callers can return its result directly, since
// ERROR_SUCCESS gives None.
RegError fromStatus(LONG status, const std::string& what) {
  if (status == ERROR_SUCCESS) return RegError::None;
  failureMessage = what + " (system error " + std::to_string(status) + ")";
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RegError::NotFound;
    case ERROR_ACCESS_DENIED:
      return RegError::AccessDenied;
    default:
      return RegError::Other;
  }
}

RegError badName(const std::string& keyPath) {
  failureMessage = "key path \"" + keyPath + "\": empty, with an empty name or a zero byte";
  return RegError::BadName;
}

// Opens HKEY_LOCAL_MACHINE\<path> after checking the path as every host does.
RegError openKey(const std::string& keyPath, REGSAM access, HKEY& key, bool create) {
  std::string path;
  if (!regfile::checkKeyPath(keyPath, path)) return badName(keyPath);
  LONG status;
  if (create) {
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                             nullptr, &key, nullptr);
  } else {
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
  }
  return fromStatus(status, (create ? "cannot create key " : "cannot open key ") + keyPath);
}

// Closes the key on every way out of a function. Construct it only after openKey returned None,
// because the destructor closes the handle without a test.
class KeyGuard {
 public:
  explicit KeyGuard(HKEY key) : key_(key) {}
  ~KeyGuard() { RegCloseKey(key_); }
  // A copy would close the same handle a second time, so copying is ruled out.
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

 private:
  HKEY key_;
};

// Converts raw registry bytes to a RegValue. A type it does not handle, or a REG_DWORD that is not
// 4 bytes long, is no error: it becomes RegType::Other, which the typed readers then report as
// WrongType.
RegValue decode(const std::string& name, DWORD type, const std::vector<BYTE>& data, DWORD size) {
  RegValue value;
  value.name = name;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    value.type = RegType::String;
    // Stored text usually carries its terminating zero in `size`, but need not. The bytes "ab\0"
    // give "ab"; without a zero, find returns npos and substr keeps the whole text.
    value.text = text.substr(0, text.find('\0'));
  } else if (type == REG_DWORD && size == 4) {
    value.type = RegType::Dword;
    // Lowest byte first, the reverse of regWriteDword: the bytes 2A 01 00 00 give 0x012A, which is
    // 298.
    value.number = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                   (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  } else {
    value.type = RegType::Other;
  }
  return value;
}

// Asks for the size first, then reads into a buffer of that size. `value` is assigned only on
// success. The caller keeps ownership of `key`, which must be open with KEY_QUERY_VALUE.
RegError queryValue(HKEY key, const std::string& keyPath, const std::string& name, RegValue& value) {
  // c_str() would end at the zero byte, so the call would address a different, shorter name.
  if (name.find('\0') != std::string::npos) {
    failureMessage = "value name with a zero byte";
    return RegError::BadName;
  }
  // The value may grow between the two calls; then ask again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return fromStatus(status, "no value \"" + name + "\" in " + keyPath);
    if (size > kMaxValueBytes) {
      failureMessage = "value \"" + name + "\" in " + keyPath + " is too large";
      return RegError::Other;
    }
    // The spare byte keeps data() a real pointer even for a value of length 0. It is not counted
    // in `got`, so the system never sees it as room.
    std::vector<BYTE> data(size + 1, 0);
    DWORD got = size;
    // `type` is filled again here, so that type and data come from the same read even if the value
    // was replaced after the size query.
    status = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &got);
    // The value outgrew the buffer, so the next round asks for the new size. After four such
    // rounds the function gives up with Other.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return fromStatus(status, "cannot read \"" + name + "\" in " + keyPath);
    value = decode(name, type, data, got <= size ? got : size);
    return RegError::None;
  }
  failureMessage = "value \"" + name + "\" in " + keyPath + " keeps changing";
  return RegError::Other;
}

// Common path of both writers. The key is opened with `create` set, so writing a value into a
// missing key makes the key first.
RegError setValue(const std::string& keyPath, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  if (name.find('\0') != std::string::npos) {
    failureMessage = "value name with a zero byte";
    return RegError::BadName;
  }
  HKEY key;
  RegError error = openKey(keyPath, KEY_SET_VALUE, key, true);
  if (error != RegError::None) return error;
  KeyGuard guard(key);
  return fromStatus(RegSetValueExA(key, name.c_str(), 0, type, data, size),
                    "cannot write \"" + name + "\" in " + keyPath);
}

}  // namespace

std::string registryFailureMessage() { return failureMessage; }

std::string registryFilePath() { return std::string(); }

// None means the key exists and could be opened for reading. NotFound means it is absent; other
// results, such as AccessDenied, do not tell that it is absent.
RegError regKeyExists(const std::string& keyPath) {
  HKEY key;
  RegError error = openKey(keyPath, KEY_READ, key, false);
  if (error == RegError::None) RegCloseKey(key);
  return error;
}

RegError regReadValue(const std::string& keyPath, const std::string& name, RegValue& value) {
  HKEY key;
  RegError error = openKey(keyPath, KEY_QUERY_VALUE, key, false);
  if (error != RegError::None) return error;
  KeyGuard guard(key);
  return queryValue(key, keyPath, name, value);
}

// Also accepts REG_EXPAND_SZ, whose text comes back with its %NAME% parts unexpanded. `text` is
// unchanged on failure.
RegError regReadString(const std::string& keyPath, const std::string& name, std::string& text) {
  RegValue value;
  RegError error = regReadValue(keyPath, name, value);
  if (error != RegError::None) return error;
  if (value.type != RegType::String) {
    // The read itself succeeded and left no message, so this failure has to set its own.
    failureMessage = "value \"" + name + "\" is not a text";
    return RegError::WrongType;
  }
  text = value.text;
  return RegError::None;
}

RegError regReadDword(const std::string& keyPath, const std::string& name, uint32_t& number) {
  RegValue value;
  RegError error = regReadValue(keyPath, name, value);
  if (error != RegError::None) return error;
  if (value.type != RegType::Dword) {
    failureMessage = "value \"" + name + "\" is not a number";
    return RegError::WrongType;
  }
  number = value.number;
  return RegError::None;
}

RegError regWriteString(const std::string& keyPath, const std::string& name, const std::string& text) {
  // Cuts at the first zero byte, as decode does on reading, so that a value reads back exactly as
  // it was stored.
  std::string stored = text.substr(0, text.find('\0'));
  // REG_SZ data includes the terminating zero, hence the size plus 1: "ab" is stored as 3 bytes.
  return setValue(keyPath, name, REG_SZ, reinterpret_cast<const BYTE*>(stored.c_str()),
                  static_cast<DWORD>(stored.size() + 1));
}

RegError regWriteDword(const std::string& keyPath, const std::string& name, uint32_t number) {
  BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                  static_cast<BYTE>(number >> 24)};
  return setValue(keyPath, name, REG_DWORD, data, 4);
}

RegError regCreateKey(const std::string& keyPath) {
  HKEY key;
  RegError error = openKey(keyPath, KEY_READ, key, true);
  if (error == RegError::None) RegCloseKey(key);
  return error;
}

RegError regDeleteValue(const std::string& keyPath, const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    failureMessage = "value name with a zero byte";
    return RegError::BadName;
  }
  HKEY key;
  // Opened without `create`: deleting from a missing key gives NotFound and does not bring the key
  // into being.
  RegError error = openKey(keyPath, KEY_SET_VALUE, key, false);
  if (error != RegError::None) return error;
  KeyGuard guard(key);
  return fromStatus(RegDeleteValueA(key, name.c_str()), "no value \"" + name + "\" in " + keyPath);
}

RegError regDeleteKey(const std::string& keyPath) {
  std::string path;
  if (!regfile::checkKeyPath(keyPath, path)) return badName(keyPath);
  // SHDeleteKeyA removes the key together with its values and all subkeys, whereas RegDeleteKey
  // refuses a key that still has subkeys.
  return fromStatus(static_cast<LONG>(SHDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str())),
                    "cannot delete key " + keyPath);
}

RegError regListSubkeys(const std::string& keyPath, std::vector<std::string>& names) {
  HKEY key;
  RegError error = openKey(keyPath, KEY_ENUMERATE_SUB_KEYS, key, false);
  if (error != RegError::None) return error;
  KeyGuard guard(key);
  // Cleared only once the key is open, so a failed open leaves the caller's list as it was.
  names.clear();
  for (DWORD index = 0;; ++index) {
    char name[256];  // key names are at most 255 characters
    // In and out parameter: the buffer size with the terminator on entry, the name length without
    // it on return. It must therefore be set again for every index.
    DWORD size = sizeof name;
    LONG status = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return RegError::None;
    if (status != ERROR_SUCCESS) return fromStatus(status, "cannot list the subkeys of " + keyPath);
    names.push_back(std::string(name, size));
  }
}

RegError regListValues(const std::string& keyPath, std::vector<RegValue>& values) {
  HKEY key;
  RegError error = openKey(keyPath, KEY_QUERY_VALUE, key, false);
  if (error != RegError::None) return error;
  KeyGuard guard(key);
  DWORD longestName = 0;
  LONG status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                                 nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return fromStatus(status, "cannot list the values of " + keyPath);
  values.clear();
  // The reported longest name does not count the terminating zero, so the buffer needs more than
  // longestName characters.
  std::vector<char> name(longestName + 2);
  for (DWORD index = 0;; ++index) {
    DWORD size = static_cast<DWORD>(name.size());
    status = RegEnumValueA(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return RegError::None;
    // The size limit stops the growth: once the buffer has 65536 characters or more,
    // ERROR_MORE_DATA is handled as a failure below.
    if (status == ERROR_MORE_DATA && name.size() < 65536) {  // a longer name was added meanwhile
      name.resize(name.size() * 2 + 256);
      // Cancels the loop's ++index so that the same value is tried again. At index 0 the unsigned
      // value wraps to its maximum and the increment brings it back to 0.
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) return fromStatus(status, "cannot list the values of " + keyPath);
    RegValue value;
    error = queryValue(key, keyPath, std::string(name.data(), size), value);
    if (error == RegError::NotFound) continue;  // deleted meanwhile
    // One unreadable value, for instance one above kMaxValueBytes, ends the listing; `values` then
    // holds those read before it.
    if (error != RegError::None) return error;
    values.push_back(value);
  }
}

}  // namespace kvp
