#include "kvfile32/env_lock.h"

#include "kvfile32/environment.h"
#include "kvfile32/thread_state.h"

namespace kv {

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
  if (file.lockOwner == &ts) return;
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
  file.lockOwner = &ts;
  ++file.lockDepth;
}

bool tryEnterOperationLock(OpenFile& file) {
  ThreadState& ts = requireThreadState();
  if (file.lockOwner == &ts) return true;
  EnvLock& lock = file.env->operationLock;
  if (!lock.mutex.try_lock()) return false;
  if (lock.holder.load() == &ts) {
    ++lock.depth;
  } else {
    lock.holder.store(&ts);
    lock.depth = 1;
  }
  file.lockOwner = &ts;
  ++file.lockDepth;
  return true;
}

void leaveOperationLock(OpenFile& file) {
  ThreadState* ts = threadState();
  if (ts == nullptr || file.lockOwner != ts) return;
  EnvLock& lock = file.env->operationLock;
  --file.lockDepth;
  file.lockOwner = nullptr;
  if (--lock.depth == 0) lock.holder.store(nullptr);
  lock.mutex.unlock();
}

bool holdsOperationLock(const OpenFile& file) {
  ThreadState* ts = threadState();
  return ts != nullptr && file.lockOwner == ts;
}

}  // namespace kv
