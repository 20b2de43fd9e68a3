// Files on Windows: CreateFileA handles behind numbered descriptors.
//
// Sharing is the share mode of CreateFileA (read and write shared, or
// nothing). Byte-range locks are LockFile and UnlockFile, which already
// belong to the handle and may lie beyond the end of the file; the regions a
// handle holds are also listed here, so that a second request of the same
// holder is told apart from another holder (LockFile fails alike for both).
// Reads and
// writes name their offset in an OVERLAPPED record, so they never depend on
// the handle's file pointer and need no lock between threads.
#include "platform/file.h"

#include <windows.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptor_table.h"
#include "platform/file_faults.h"

namespace kvp {
namespace {

struct HostFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool writable = false;
  std::mutex pointerMutex;  // setFileLength moves the handle's file pointer
  std::mutex lockMutex;     // guards `regions`
  struct Region {
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Region> regions;  // the byte ranges this handle has locked

  ~HostFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);  // releases its locks
  }
};

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Never destroyed: closeFile may still be called from other static
// destructors (the library's unload), and the system closes what is left.
DescriptorTable<HostFile>& table() {
  static DescriptorTable<HostFile>* files = new DescriptorTable<HostFile>();
  return *files;
}

FileError errorFromLastError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return FileError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return FileError::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::SharingViolation;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::Exists;
    default:
      return FileError::Other;
  }
}

bool validPath(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

OpenResult openHandle(const std::string& path, DWORD access, Share share, DWORD disposition) {
  OpenResult result;
  if (!validPath(path)) {
    result.error = FileError::NotFound;
    return result;
  }
  DWORD shareMode = share == Share::DenyReadWrite ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
  HANDLE handle =
      CreateFileA(path.c_str(), access, shareMode, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result.error = errorFromLastError(GetLastError());
    return result;
  }
  auto file = std::make_unique<HostFile>();
  file->handle = handle;
  file->writable = (access & GENERIC_WRITE) != 0;
  // Devices, consoles and pipes are no data files.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    result.error = FileError::AccessDenied;
    return result;
  }
  result.fd = table().add(std::move(file));
  result.error = result.fd == 0 ? FileError::Other : FileError::None;
  return result;
}

bool rangeFits(uint64_t offset, uint64_t length) { return offset <= kMaxOffset && length <= kMaxOffset - offset; }

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

}  // namespace

OpenResult openFile(const std::string& path, Access access, Share share) {
  DWORD rights = access == Access::ReadWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  return openHandle(path, rights, share, OPEN_EXISTING);
}

OpenResult createFileExclusive(const std::string& path, Share share) {
  return openHandle(path, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW);
}

int64_t readAt(FileDesc fd, uint64_t offset, void* buffer, uint32_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || (buffer == nullptr && length != 0) || !rangeFits(offset, length)) return -1;
  if (fileFaultHits(FaultKind::Read)) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    OVERLAPPED position = at(offset + done);
    DWORD got = 0;
    if (!ReadFile(file->handle, bytes + done, length - done, &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;  // end of file
    done += got;
  }
  return done;
}

int64_t writeAt(FileDesc fd, uint64_t offset, const void* buffer, uint32_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || !file->writable || (buffer == nullptr && length != 0) || !rangeFits(offset, length)) {
    return -1;
  }
  // An injected failure lets half the bytes arrive, as a filling device does.
  const bool injected = fileFaultHits(FaultKind::Write);
  const uint32_t limit = injected ? length / 2 : length;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < limit) {
    OVERLAPPED position = at(offset + done);
    DWORD put = 0;
    if (!WriteFile(file->handle, bytes + done, limit - done, &put, &position) || put == 0) return -1;
    done += put;
  }
  return injected ? -1 : done;
}

int64_t fileLength(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file->handle, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool setFileLength(FileDesc fd, uint64_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || !file->writable || length > kMaxOffset) return false;
  std::lock_guard<std::mutex> guard(file->pointerMutex);
  LARGE_INTEGER target;
  target.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(file->handle, target, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle);
}

bool syncFile(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  return file && FlushFileBuffers(file->handle) != 0;
}

bool isUnlinked(FileDesc) { return false; }

bool isWritable(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  return file && file->writable;
}

bool closeFile(FileDesc fd) { return table().remove(fd); }

LockResult tryLockRegion(FileDesc fd, uint64_t offset, uint64_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || length == 0 || !rangeFits(offset, length)) return LockResult::Error;
  if (fileFaultHits(FaultKind::Lock)) return LockResult::Error;
  std::lock_guard<std::mutex> guard(file->lockMutex);
  for (const HostFile::Region& held : file->regions) {
    if (offset < held.offset + held.length && held.offset < offset + length) return LockResult::HeldHere;
  }
  if (LockFile(file->handle, static_cast<DWORD>(offset & 0xFFFFFFFFu), static_cast<DWORD>(offset >> 32),
               static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32))) {
    file->regions.push_back(HostFile::Region{offset, length});
    return LockResult::Locked;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockResult::Busy : LockResult::Error;
}

bool unlockRegion(FileDesc fd, uint64_t offset, uint64_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || length == 0 || !rangeFits(offset, length)) return false;
  std::lock_guard<std::mutex> guard(file->lockMutex);
  if (!UnlockFile(file->handle, static_cast<DWORD>(offset & 0xFFFFFFFFu), static_cast<DWORD>(offset >> 32),
                  static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32))) {
    return false;
  }
  for (size_t i = 0; i < file->regions.size(); ++i) {
    if (file->regions[i].offset == offset && file->regions[i].length == length) {
      file->regions.erase(file->regions.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return true;
}

bool removeFile(const std::string& path) { return validPath(path) && DeleteFileA(path.c_str()) != 0; }

bool fileExists(const std::string& path) {
  if (!validPath(path)) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace kvp
