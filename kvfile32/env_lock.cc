#include "kvfile32/env_lock.h"

#include "kvfile32/environment.h"
#include "kvfile32/thread_state.h"

namespace kv {

namespace {

// lockOwner is written by the thread that enters or leaves the lock, under
// it, but every thread reads it to learn whether it is the owner itself. The
// answer "it is me" can only come from this thread's own earlier store, so
// relaxed atomic accesses suffice; they keep the reads of other threads
// from being data races.
ThreadState* ownerOf(const OpenFile& file) { return __atomic_load_n(&file.lockOwner, __ATOMIC_RELAXED); }
void setOwner(OpenFile& file, ThreadState* ts) { __atomic_store_n(&file.lockOwner, ts, __ATOMIC_RELAXED); }

}  // namespace

void enterListLock(Environment& env) { enterListLockAs(env, requireThreadState()); }

void leaveListLock(Environment& env) {
  if (ThreadState* ts = threadState()) leaveListLockAs(env, *ts);
}

void enterListLockAs(Environment& env, ThreadState& ts) {
  EnvLock& lock = env.listLock;
  lock.mutex.lock();
  if (lock.holder.load() == &ts) {
    ++lock.depth;
  } else {
    lock.holder.store(&ts);
    lock.depth = 1;
  }
}

void leaveListLockAs(Environment& env, ThreadState& ts) {
  EnvLock& lock = env.listLock;
  if (lock.holder.load() != &ts) return;
  if (--lock.depth == 0) lock.holder.store(nullptr);
  lock.mutex.unlock();
}

bool tryEnterListLock(Environment& env) {
  ThreadState& ts = requireThreadState();
  EnvLock& lock = env.listLock;
  if (!lock.mutex.try_lock()) return false;
  if (lock.holder.load() == &ts) {
    ++lock.depth;
  } else {
    lock.holder.store(&ts);
    lock.depth = 1;
  }
  return true;
}

bool holdsListLock(Environment& env) {
  ThreadState* ts = threadState();
  return ts != nullptr && env.listLock.holder.load() == ts;
}

void enterOperationLock(OpenFile& file) {
  ThreadState& ts = requireThreadState();
  if (ownerOf(file) == &ts) return;
  EnvLock& lock = file.env->operationLock;
  lock.mutex.lock();
  // The thread may hold the lock already on behalf of another file of the
  // same environment; the mutex is re-entrant and the depth counts both.
  if (lock.holder.load() == &ts) {
    ++lock.depth;
  } else {
    lock.holder.store(&ts);
    lock.depth = 1;
  }
  setOwner(file, &ts);
  ++file.lockDepth;
}

bool tryEnterOperationLock(OpenFile& file) {
  ThreadState& ts = requireThreadState();
  if (ownerOf(file) == &ts) return true;
  EnvLock& lock = file.env->operationLock;
  if (!lock.mutex.try_lock()) return false;
  if (lock.holder.load() == &ts) {
    ++lock.depth;
  } else {
    lock.holder.store(&ts);
    lock.depth = 1;
  }
  setOwner(file, &ts);
  ++file.lockDepth;
  return true;
}

void leaveOperationLock(OpenFile& file) {
  ThreadState* ts = threadState();
  if (ts == nullptr || ownerOf(file) != ts) return;
  EnvLock& lock = file.env->operationLock;
  --file.lockDepth;
  setOwner(file, nullptr);
  if (--lock.depth == 0) lock.holder.store(nullptr);
  lock.mutex.unlock();
}

bool holdsOperationLock(const OpenFile& file) {
  ThreadState* ts = threadState();
  return ts != nullptr && ownerOf(file) == ts;
}

}  // namespace kv
