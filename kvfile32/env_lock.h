// The two locks of an environment and their guards.
//
// Both locks are re-entrant for their holder, as the Windows critical
// sections they model are. Lock order: listLock before operationLock; a
// thread that holds the operationLock and needs the listLock gives up the
// operationLock first (see OperationLockRelease).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "open_file.h"

namespace kv {

struct Environment;
struct ThreadState;

struct EnvLock {
  std::recursive_mutex mutex;
  std::atomic<ThreadState*> holder{nullptr};
  int32_t depth = 0;  // re-entries by the holder; changed only by the holder
};

void enterListLock(Environment& env);
void leaveListLock(Environment& env);
// The same on behalf of a given thread state, for a thread that is ending and
// must not touch its thread-local storage again.
void enterListLockAs(Environment& env, ThreadState& ts);
void leaveListLockAs(Environment& env, ThreadState& ts);
bool holdsListLock(Environment& env);

// Takes the listLock only when it is free (or already the caller's); never
// waits. For a thread that holds the operationLock and must not wait for the
// listLock, since listLock holders (close, the release of idle header locks)
// may be waiting for that operationLock.
bool tryEnterListLock(Environment& env);

// Enters the environment's operationLock on behalf of `file`: records the
// calling thread as holder in the environment and in the file and raises the
// file's lockDepth. Does nothing when the file already records the calling
// thread as its holder.
void enterOperationLock(OpenFile& file);

// Like enterOperationLock, but never waits: false when another thread holds
// the environment's operationLock. For listLock holders that visit other
// files (the release of idle header locks, the burst flusher), which must not
// wait for an operationLock while they hold the listLock.
bool tryEnterOperationLock(OpenFile& file);

// Leaves the operationLock on behalf of `file`; does nothing unless the file
// records the calling thread as its holder.
void leaveOperationLock(OpenFile& file);

// Whether the calling thread holds the operationLock on behalf of `file`.
bool holdsOperationLock(const OpenFile& file);

// Holds an environment's listLock for its scope.
class ListLockGuard {
 public:
  explicit ListLockGuard(Environment& env) : env_(&env) { enterListLock(env); }
  ~ListLockGuard() { release(); }
  void release() {
    if (env_ != nullptr) leaveListLock(*env_);
    env_ = nullptr;
  }
  ListLockGuard(const ListLockGuard&) = delete;
  ListLockGuard& operator=(const ListLockGuard&) = delete;

 private:
  Environment* env_;
};

// Holds the operationLock on behalf of a file for its scope (for operations
// that do not go through the header lock).
class OperationLockGuard {
 public:
  explicit OperationLockGuard(OpenFile& file) : file_(&file) { enterOperationLock(file); }
  ~OperationLockGuard() {
    if (file_ != nullptr) leaveOperationLock(*file_);
  }
  OperationLockGuard(const OperationLockGuard&) = delete;
  OperationLockGuard& operator=(const OperationLockGuard&) = delete;

 private:
  OpenFile* file_;
};

}  // namespace kv
