// File handles.
//
// A handle is a number drawn from a process-wide counter and entered in a
// table that maps it to its OpenFile. Any 32-bit value can be looked up: a
// value that is not in the table names nothing, and no memory is touched on
// its behalf. Handles stay positive (1..0x7FFFFFFF), so that a caller that
// tests an open's result for "negative" sees only the failure value, and the
// counter starts well above the small numbers (descriptors, counts, error
// numbers) that a confused caller might pass instead of a handle.
//
// Lifetime: the open path registers a file before it links it into its
// environment's openFiles and the close path unregisters it while it unlinks
// it, both under the environment's listLock. selectFile therefore re-checks
// the table under that listLock: once it holds the lock and finds the handle
// still naming the same file, listed in the environment, the file cannot be
// freed before it lets go.
#include "kvfile32/storage/file_handles.h"

#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"

namespace kv {
namespace {

constexpr uint32_t kFirstHandle = 0x00010000u;
constexpr uint32_t kLastHandle = 0x7FFFFFFFu;

struct HandleEntry {
  OpenFile* file;
  Environment* env;
  bool closedInTx;
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<int32_t, HandleEntry> entries;
  uint32_t last = kFirstHandle - 1;
};

HandleTable& table() {
  // Never destroyed: files may still be closed by the library's unload after
  // static objects of this file would be gone.
  static HandleTable* t = new HandleTable();
  return *t;
}

bool lookUp(int32_t handle, HandleEntry& out) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end()) return false;
  out = it->second;
  return !out.closedInTx;
}

bool isListed(const Environment& env, const OpenFile* file) {
  for (const OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    if (f == file) return true;
  }
  return false;
}

}  // namespace

int32_t registerFile(OpenFile& file) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  // The table can never be full: it holds one entry per open file and the
  // counter has two billion values, so this loop ends.
  for (;;) {
    t.last = (t.last >= kLastHandle) ? kFirstHandle : t.last + 1;
    const int32_t candidate = static_cast<int32_t>(t.last);
    if (t.entries.count(candidate) != 0) continue;
    try {
      t.entries.emplace(candidate, HandleEntry{&file, file.env, false});
    } catch (const std::bad_alloc&) {
      raise(kErrNoMemory);
    }
    file.handle = candidate;
    return candidate;
  }
}

void unregisterFile(OpenFile& file) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.entries.find(file.handle);
  if (it != t.entries.end() && it->second.file == &file) t.entries.erase(it);
  file.handle = 0;
}

void markClosedInTransaction(OpenFile& file) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.entries.find(file.handle);
  if (it != t.entries.end() && it->second.file == &file) it->second.closedInTx = true;
}

bool handleNamesFile(int32_t handle, const OpenFile* file) {
  HandleEntry entry{};
  return lookUp(handle, entry) && entry.file == file;
}

OpenFile& selectFile(int32_t handle) {
  ThreadState& ts = requireThreadState();
  ts.currentFile = nullptr;
  if (handle == 0 || handle == -1) raise(kErrBadHandle);
  HandleEntry entry{};
  if (!lookUp(handle, entry) || entry.env == nullptr) raise(kErrBadHandle);
  Environment& env = *entry.env;
  {
    ListLockGuard guard(env);
    HandleEntry again{};
    if (!lookUp(handle, again) || again.file != entry.file || !isListed(env, entry.file)) {
      raise(kErrBadHandle);
    }
  }
  ts.currentFile = entry.file;
  ts.currentEnvironment = &env;
  return *entry.file;
}

OperationScope::OperationScope(OpenFile& file, int32_t handle)
    : file_(file), exceptions_(std::uncaught_exceptions()) {
  ThreadState& ts = requireThreadState();
  // The environment comes from the selection: the file itself may be gone
  // if another thread closed it since. A close unregisters the file under
  // the operationLock, so once the lock is held and the handle still names
  // the file, the file stays until the lock is given up.
  Environment& env = *ts.currentEnvironment;
  std::recursive_mutex& mutex = env.operationLock.mutex;
  mutex.lock();
  if (!handleNamesFile(handle, &file)) {
    mutex.unlock();
    ts.currentFile = nullptr;
    raise(kErrBadHandle);
  }
  enterOperationLock(file);
  mutex.unlock();
  file.currentAddress = 0;
  file.nextPiece = 0;
  file.flags &= ~kFileLockAsked;
}

OperationScope::~OperationScope() {
  if (!released_ && std::uncaught_exceptions() == exceptions_) leaveOperationLock(file_);
}

void OperationScope::release() {
  if (!released_) leaveOperationLock(file_);
  released_ = true;
}

}  // namespace kv
