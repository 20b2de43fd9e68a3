// Host files on Windows: FindFirstFileA and its companions, the runtime's
// _stat (its 64-bit form) and GetPrivateProfileStringA.
#include "platform/host_files.h"

#include <windows.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace kvp {

// Answers directory searches, file status and settings lookups through the Windows ANSI calls and
// the C runtime. A search that starts hands out a heap-allocated HostSearch owning the system
// handle; hostFindNext advances it, and hostFindClose must release it even after the last entry.
struct HostSearch {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

HostFindEntry describe(const WIN32_FIND_DATAA& data) {
  HostFindEntry entry;
  entry.name = data.cFileName;
  entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.isReadOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5
  // give 4294967301.
  entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return entry;
}

}  // namespace

HostSearch* hostFindFirst(const std::string& pattern, HostFindEntry& entry) {
  // c_str() would end at an embedded zero, so a shorter pattern would be searched for.
  if (pattern.find('\0') != std::string::npos) return nullptr;
  WIN32_FIND_DATAA data;
  HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto search = new HostSearch;
  search->handle = handle;
  entry = describe(data);
  return search;
}

bool hostFindNext(HostSearch* search, HostFindEntry& entry) {
  if (search == nullptr) return false;
  WIN32_FIND_DATAA data;
  // End of listing and failure both give false, with entry left unchanged.
  if (!FindNextFileA(search->handle, &data)) return false;
  entry = describe(data);
  return true;
}

void hostFindClose(HostSearch* search) {
  if (search == nullptr) return;
  FindClose(search->handle);
  delete search;
}

int hostStat(const std::string& path, uint16_t& mode) {
  if (path.find('\0') != std::string::npos) {
    errno = ENOENT;
    return ENOENT;
  }
  // The 64-bit form, so that a file beyond 2 GiB does not fail the call.
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) {
    int code = errno != 0 ? errno : ENOENT;
    errno = code;
    return code;
  }
  mode = static_cast<uint16_t>(info.st_mode);
  return 0;
}

std::string profileFolder() {
  char folder[MAX_PATH + 1];
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  // On success the length excludes the terminator; for a short buffer it is the size needed, which
  // fails the second test.
  return length > 0 && length < sizeof folder ? std::string(folder, length) : std::string();
}

uint32_t readProfileString(const char* section, const char* key, const char* defaultText, char* result,
                           uint32_t size, const std::string& fileName) {
  if (size == 0) return 0;
  // A null section or key passes through and asks for a list of names.
  return GetPrivateProfileStringA(section, key, defaultText != nullptr ? defaultText : "", result, size,
                                  fileName.c_str());
}

}  // namespace kvp
