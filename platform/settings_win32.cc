// Library settings on Windows: values of the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Korvane\kvfile32. A string value is taken as it
// is; a number (REG_DWORD) as its decimal text.
#include "platform/settings.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kvp {
namespace {

// Settings are short texts; a value larger than this is not a setting.
constexpr DWORD kMaxValueBytes = 64 * 1024;

}  // namespace

bool readLibrarySetting(const std::string& name, std::string& value) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\kvfile32", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      size <= kMaxValueBytes) {
    std::vector<BYTE> data(size + 1, 0);
    DWORD got = size;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &got) == ERROR_SUCCESS &&
        got <= size) {
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // The stored text may or may not include its terminator.
        std::string text(reinterpret_cast<const char*>(data.data()), got);
        size_t end = text.find('\0');
        if (end != std::string::npos) text.resize(end);
        value = text;
        found = true;
      } else if (type == REG_DWORD && got == sizeof(DWORD)) {
        DWORD number = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
                       (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
        value = std::to_string(number);
        found = true;
      }
    }
  }
  RegCloseKey(key);
  return found;
}

}  // namespace kvp
