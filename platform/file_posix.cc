// Files on a POSIX host: descriptors, sharing, positioned I/O, byte-range
// locks.
//
// Sharing. POSIX has no share modes, so every descriptor of this layer holds
// a flock() lock on its open file description: shared for an opener that
// denies nothing, exclusive for one that denies reading and writing, always
// non-blocking, so that a conflict is a sharing violation at once. flock()
// was chosen over an open-file-description lock on a far region because it
// works on read-only descriptors (an exclusive opener may be read-only, and
// F_WRLCK needs a descriptor open for writing) and because on Linux it is
// independent of the fcntl() byte-range locks below, so it can never meet
// the library's own lock regions. (On NFS Linux emulates flock() with a
// whole-file byte-range lock; data files are not to be kept there.) Every
// program that opens the data files through this layer keeps the same
// convention; programs that do not are not refused, as POSIX cannot refuse
// them.
//
// Byte-range locks are open-file-description locks (F_OFD_SETLK): they belong
// to the descriptor, as a Windows lock belongs to its handle, so two
// descriptors of one process conflict, and closing one descriptor cannot drop
// the locks of another, as classic fcntl() locks would. They are advisory and
// may lie beyond the end of the file. A descriptor open for reading only
// cannot take F_WRLCK, so it takes F_RDLCK: that still excludes, and is
// excluded by, every lock of a descriptor open for writing; only two
// read-only descriptors can share a region, and neither of them can change
// the file. Windows also refuses a lock that overlaps one the same handle
// already holds, where POSIX would merge the two; each descriptor therefore
// lists its regions and refuses the overlap itself, and an unlock must name a
// region exactly as it was locked, as UnlockFile requires.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptor_table.h"
#include "platform/file_faults.h"
#include "platform/file_native.h"
#include "platform/path.h"

static_assert(sizeof(off_t) >= 8, "positioned I/O needs a 64-bit off_t");

namespace kvp {
namespace {

struct Region {
  uint64_t offset;
  uint64_t length;
};

struct HostFile {
  int fd = -1;
  bool writable = false;
  std::mutex lockMutex;         // guards `regions`
  std::vector<Region> regions;  // the byte ranges this descriptor has locked

  ~HostFile() {
    if (fd >= 0) ::close(fd);  // releases its flock() and byte-range locks
  }
};

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Never destroyed: closeFile may still be called from other static
// destructors at process exit, and the host closes what is left open.
DescriptorTable<HostFile>& table() {
  static DescriptorTable<HostFile>* files = new DescriptorTable<HostFile>();
  return *files;
}

FileError errorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // Windows refuses to open a folder as a file with "access denied"
      return FileError::AccessDenied;
    case EEXIST:
      return FileError::Exists;
    default:
      return FileError::Other;
  }
}

// Opens `hostPath` with `flags`, refuses anything but a regular file, and
// takes the sharing lock. O_NONBLOCK keeps the open of a FIFO from waiting for
// a writer; it is cleared again once the file is known to be a regular one.
OpenResult openHost(const std::string& hostPath, int flags, bool writable, Share share) {
  OpenResult result;
  if (hostPath.empty()) {
    result.error = FileError::NotFound;
    return result;
  }
  int fd;
  do {
    fd = ::open(hostPath.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = errorFromErrno(errno);
    return result;
  }
  auto file = std::make_unique<HostFile>();
  file->fd = fd;
  file->writable = writable;

  struct stat info;
  if (fstat(fd, &info) != 0) {
    result.error = FileError::Other;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = FileError::AccessDenied;
    return result;
  }
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    result.error = FileError::Other;
    return result;
  }

  int mode = (share == Share::DenyReadWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int locked;
  do {
    locked = flock(fd, mode);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    result.error = errno == EWOULDBLOCK ? FileError::SharingViolation : FileError::Other;
    return result;
  }

  result.fd = table().add(std::move(file));
  result.error = result.fd == 0 ? FileError::Other : FileError::None;
  return result;
}

// Whether [offset, offset + length) fits the host's offsets; length may be 0.
bool rangeFits(uint64_t offset, uint64_t length) {
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

bool overlaps(const Region& a, uint64_t offset, uint64_t length) {
  return offset < a.offset + a.length && a.offset < offset + length;
}

}  // namespace

OpenResult openFile(const std::string& path, Access access, Share share) {
  bool writable = access == Access::ReadWrite;
  return openHost(toHostPath(path), writable ? O_RDWR : O_RDONLY, writable, share);
}

OpenResult createFileExclusive(const std::string& path, Share share) {
  // Creation and the sharing lock are two steps here: an opener that comes
  // between them can make an exclusive creator fail with a sharing violation
  // after the file was made. Windows creates and denies in one step.
  return openHost(toHostPath(path), O_RDWR | O_CREAT | O_EXCL, true, share);
}

int64_t readAt(FileDesc fd, uint64_t offset, void* buffer, uint32_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || (buffer == nullptr && length != 0) || !rangeFits(offset, length)) return -1;
  if (fileFaultHits(FaultKind::Read)) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(file->fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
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
    ssize_t n = pwrite(file->fd, bytes + done, limit - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return -1;  // no progress: the device is full or refuses
    done += static_cast<uint32_t>(n);
  }
  return injected ? -1 : done;
}

int64_t fileLength(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file) return -1;
  struct stat info;
  if (fstat(file->fd, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool setFileLength(FileDesc fd, uint64_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || !file->writable || length > kMaxOffset) return false;
  int result;
  do {
    result = ftruncate(file->fd, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool syncFile(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file) return false;
  int result;
  do {
    result = fsync(file->fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool isUnlinked(FileDesc fd) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file) return false;
  struct stat info;
  return fstat(file->fd, &info) == 0 && info.st_nlink == 0;
}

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
  for (const Region& held : file->regions) {
    if (overlaps(held, offset, length)) return LockResult::HeldHere;
  }
  struct flock request = {};
  request.l_type = file->writable ? F_WRLCK : F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for open-file-description locks
  int result;
  do {
    result = fcntl(file->fd, F_OFD_SETLK, &request);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    return (errno == EAGAIN || errno == EACCES) ? LockResult::Busy : LockResult::Error;
  }
  file->regions.push_back(Region{offset, length});
  return LockResult::Locked;
}

bool unlockRegion(FileDesc fd, uint64_t offset, uint64_t length) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file) return false;
  std::lock_guard<std::mutex> guard(file->lockMutex);
  for (size_t i = 0; i < file->regions.size(); ++i) {
    if (file->regions[i].offset != offset || file->regions[i].length != length) continue;
    struct flock request = {};
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    request.l_start = static_cast<off_t>(offset);
    request.l_len = static_cast<off_t>(length);
    request.l_pid = 0;
    int result;
    do {
      result = fcntl(file->fd, F_OFD_SETLK, &request);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    file->regions.erase(file->regions.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

bool removeFile(const std::string& path) {
  std::string host = toHostPath(path);
  if (host.empty()) return false;
  // Windows refuses to delete a file that is open, since no opener here
  // shares deletion. Keep that: a file whose sharing lock cannot be taken
  // exclusively is open somewhere and stays.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    struct stat info;
    bool refused = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0;
    bool removed = !refused && ::unlink(host.c_str()) == 0;
    ::close(fd);
    return removed;
  }
  // A file this process may not read allows no sharing check; only the
  // folder's permissions decide then.
  return errno != ENOENT && ::unlink(host.c_str()) == 0;
}

bool fileExists(const std::string& path) {
  std::string host = toHostPath(path);
  if (host.empty()) return false;
  struct stat info;
  return stat(host.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace kvp

namespace kvp {

bool withNativeFile(FileDesc fd, const std::function<bool(intptr_t native)>& use) {
  DescriptorTable<HostFile>::Use file = table().find(fd);
  if (!file || file->fd < 0) return false;
  return use(static_cast<intptr_t>(file->fd));
}

}  // namespace kvp
