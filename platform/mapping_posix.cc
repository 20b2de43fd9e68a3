// The mapping of a file's first bytes on a POSIX host: mmap, MAP_SHARED and
// PROT_READ, of the first page.
//
// Coherence. On Linux a shared mapping and pread/pwrite of every process
// meet in the one page cache of a local file system, so a byte written with
// pwrite by another process is seen through the mapping at once. Network
// file systems (NFS, SMB/CIFS, AFS, Ceph and the like) keep a page cache per
// client that only their own protocol keeps in step, and user-space file
// systems (FUSE) and 9p may serve the mapping from a cache of their own; on
// those the mapping could show a stale change counter, so nothing is mapped
// there. The file system is told by fstatfs's f_type against a list of local
// file systems; one not on the list is not mapped. Other POSIX hosts map
// nothing.
//
// A file cut to nothing. Touching a mapped page that lies wholly beyond the
// end of the file raises SIGBUS. The data files are never cut below their
// header by the library, but another program may do it; a copy therefore
// runs under a SIGBUS handler that turns the fault in the copy into a short
// result (as a read at the end of the file would give). A SIGBUS anywhere
// else goes on to the handler that was in place before.
#include "platform/mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file_faults.h"
#include "platform/file_native.h"

namespace kvp {

struct FileStartMapping {
  void* base;
  size_t mapped;    // bytes of the mapping (a page)
  uint32_t length;  // bytes asked for
};

namespace {

#if defined(__linux__)
// f_type values of the local file systems whose mappings share the page
// cache with pread and pwrite.
bool localFileSystem(unsigned long type) {
  switch (type) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
    case 0x794C7630UL:  // overlayfs (mappings go to the file below)
    case 0xCA451A4EUL:  // bcachefs
    case 0x00003434UL:  // nilfs2
    case 0x00004D44UL:  // vfat, msdos
    case 0x2011BAB0UL:  // exfat
    case 0x7366746EUL:  // ntfs3
      return true;
    default:
      return false;
  }
}

bool nativeCoherent(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  return localFileSystem(static_cast<unsigned long>(info.f_type));
}
#else
bool nativeCoherent(int) { return false; }
#endif

// The SIGBUS guard of copies. Each copying thread points `t_jump` at its
// jump buffer for the length of the copy.
thread_local sigjmp_buf* t_jump = nullptr;
struct sigaction g_previous;
std::once_flag g_installOnce;

void onBusError(int signal, siginfo_t* info, void* context) {
  sigjmp_buf* jump = t_jump;
  if (jump != nullptr) siglongjmp(*jump, 1);
  // Not a fault of a copy: what was in place before decides.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN || g_previous.sa_handler == SIG_DFL) {
    // Returning re-runs the faulting instruction, which now meets the
    // default action and ends the process as it would have without us.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    return;
  }
  g_previous.sa_handler(signal);
}

void installGuard() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &onBusError;
  // SA_NODEFER: the jump out of the handler then leaves the signal mask as
  // it was, without the system call a mask-saving sigsetjmp would cost on
  // every copy.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

bool mappingCoherent(FileDesc fd, const std::string&) {
  return withNativeFile(fd, [](intptr_t native) { return nativeCoherent(static_cast<int>(native)); });
}

FileStartMapping* mapFileStart(FileDesc fd, const std::string&, uint32_t length) {
  if (length == 0 || length > kMaxFileStartMapping) return nullptr;
  FileStartMapping* result = nullptr;
  withNativeFile(fd, [&](intptr_t native) {
    const int host = static_cast<int>(native);
    if (!nativeCoherent(host)) return false;
    struct stat info;
    if (fstat(host, &info) != 0 || info.st_size < static_cast<off_t>(length)) return false;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t mapped = page > 0 && static_cast<size_t>(page) >= length ? static_cast<size_t>(page) : length;
    void* base = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, host, 0);
    if (base == MAP_FAILED) return false;
    result = new (std::nothrow) FileStartMapping{base, mapped, length};
    if (result == nullptr) {
      munmap(base, mapped);
      return false;
    }
    return true;
  });
  if (result != nullptr) std::call_once(g_installOnce, installGuard);
  return result;
}

int64_t copyFileStart(const FileStartMapping* mapping, void* buffer, uint32_t length) {
  if (mapping == nullptr || length > mapping->length || (buffer == nullptr && length != 0)) return -1;
  if (fileFaultHits(FaultKind::Read)) return -1;
  // Nothing of the file may be read before the caller's earlier reads and
  // locks.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_jump = nullptr;
    return 0;  // the file was cut to nothing under the mapping
  }
  t_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(buffer, mapping->base, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_jump = nullptr;
  return length;
}

void unmapFileStart(FileStartMapping* mapping) {
  if (mapping == nullptr) return;
  munmap(mapping->base, mapping->mapped);
  delete mapping;
}

}  // namespace kvp
