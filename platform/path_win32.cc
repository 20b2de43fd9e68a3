// Paths on Windows: the system's own current directory, short names and
// directory search. Windows paths are host paths here.
#include "platform/path.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kvp {
namespace {

bool validPath(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

}  // namespace

std::string currentDirectory() {
  // The directory can change between the two calls; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = GetCurrentDirectoryA(0, nullptr);
    if (needed == 0) return std::string();
    std::vector<char> buffer(needed + 1);
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::string();
    if (length < buffer.size()) return std::string(buffer.data(), length);
  }
  return std::string();
}

bool setCurrentDirectory(const std::string& path) {
  return validPath(path) && SetCurrentDirectoryA(path.c_str()) != 0;
}

bool shortPathName(const std::string& path, std::string& shortPath, size_t capacity) {
  if (!validPath(path) || capacity == 0) return false;
  // No path is longer than 32767 characters; a larger capacity is no use.
  DWORD size = capacity > 32768 ? 32768 : static_cast<DWORD>(capacity);
  std::vector<char> buffer(size);
  DWORD length = GetShortPathNameA(path.c_str(), buffer.data(), size);
  // 0 is a failure; a result of `size` or more is the size the short form
  // needs with its terminator: it does not fit.
  if (length == 0 || length >= size) return false;
  shortPath.assign(buffer.data(), length);
  return true;
}

bool findDirEntry(const std::string& dir, const std::string& name, DirEntry& entry) {
  // A name, not a pattern: with wildcards the search would report some other
  // entry. Without them the system matches the long or the short name
  // without regard to case.
  if (name.empty() || name.find_first_of("/\\*?:<>|\"") != std::string::npos ||
      name.find('\0') != std::string::npos || dir.find('\0') != std::string::npos) {
    return false;
  }
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' && pattern.back() != ':') {
    pattern += '\\';
  }
  pattern += name;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  found.cFileName[MAX_PATH - 1] = '\0';
  found.cAlternateFileName[13] = '\0';
  entry.longName = found.cFileName;
  entry.shortName = found.cAlternateFileName;
  entry.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::string toHostPath(const std::string& path) { return path; }

std::string fromHostPath(const std::string& hostPath) { return hostPath; }

}  // namespace kvp
