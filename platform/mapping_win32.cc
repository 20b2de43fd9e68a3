// The mapping of a file's first bytes on Windows: a read-only section of the
// file (CreateFileMapping) and a view of it (MapViewOfFile).
//
// Coherence. A view of a file on a local volume and ReadFile and WriteFile
// of every process go through the one cache of that file, so what another
// process writes is seen through the view at once. On a network drive
// (GetDriveType DRIVE_REMOTE, UNC paths included) the redirector's cache of
// another client is not kept in step with it, so nothing is mapped there.
//
// Pinning. While a section of a file exists the file cannot be cut shorter
// than the section (SetEndOfFile fails with ERROR_USER_MAPPED_FILE), for
// every process. The section is therefore exactly the bytes asked for (the
// 256 header bytes), below which no data file is ever cut: the rollback
// journal cuts a file back to a length it had, which always holds the
// header. The mapping handle is closed once the view exists; the view keeps
// the section, and it goes with UnmapViewOfFile. Removing and renaming are
// refused while the file is open anyway (nothing is opened with delete
// sharing), and a view changes nothing about other openers' share modes.
#include "platform/mapping.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/file_faults.h"
#include "platform/file_native.h"

namespace kvp {

struct FileStartMapping {
  void* base;
  uint32_t length;
};

namespace {

bool pathCoherent(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  char root[MAX_PATH + 1];
  if (GetVolumePathNameA(path.c_str(), root, sizeof root) == 0) return false;
  const UINT type = GetDriveTypeA(root);
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

}  // namespace

bool mappingCoherent(FileDesc fd, const std::string& path) {
  return withNativeFile(fd, [](intptr_t) { return true; }) && pathCoherent(path);
}

FileStartMapping* mapFileStart(FileDesc fd, const std::string& path, uint32_t length) {
  if (length == 0 || length > kMaxFileStartMapping || !pathCoherent(path)) return nullptr;
  FileStartMapping* result = nullptr;
  withNativeFile(fd, [&](intptr_t native) {
    HANDLE file = reinterpret_cast<HANDLE>(native);
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart < static_cast<LONGLONG>(length)) return false;
    HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, length, nullptr);
    if (section == nullptr) return false;
    void* base = MapViewOfFile(section, FILE_MAP_READ, 0, 0, length);
    CloseHandle(section);  // the view keeps the section
    if (base == nullptr) return false;
    result = new (std::nothrow) FileStartMapping{base, length};
    if (result == nullptr) {
      UnmapViewOfFile(base);
      return false;
    }
    return true;
  });
  return result;
}

int64_t copyFileStart(const FileStartMapping* mapping, void* buffer, uint32_t length) {
  if (mapping == nullptr || length > mapping->length || (buffer == nullptr && length != 0)) return -1;
  if (fileFaultHits(FaultKind::Read)) return -1;
  // Nothing of the file may be read before the caller's earlier reads and
  // locks. The section cannot shrink, so the bytes are always there.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(buffer, mapping->base, length);
  return length;
}

void unmapFileStart(FileStartMapping* mapping) {
  if (mapping == nullptr) return;
  UnmapViewOfFile(mapping->base);
  delete mapping;
}

}  // namespace kvp
