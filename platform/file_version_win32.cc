// The version resource of a Windows program.
#include "platform/file_version.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace kvp {

// Reads the version resource into a buffer, takes the first entry of its translation list, and
// builds from it the path of the version text, which is returned up to its first zero byte. A call
// that fails gives an empty string.
std::string fileVersionText(const std::string& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0) return std::string();
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return std::string();
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof(Translation)) {
    return std::string();
  }
  char query[64];
  // Each id is written as four hex digits: language 0x0409 with code page 0x04B0 asks for
  // "\StringFileInfo\040904b0\FileVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language,
                translations[0].codePage, "FileVersion");
  char* text = nullptr;
  UINT textLength = 0;
  if (!VerQueryValueA(info.data(), query, reinterpret_cast<void**>(&text), &textLength) || text == nullptr) {
    return std::string();
  }
  std::string result(text, textLength);
  const size_t zero = result.find('\0');
  if (zero != std::string::npos) result.resize(zero);
  return result;
}

}  // namespace kvp
