#include "kvfile32/views/views_lock.h"

#include <atomic>
#include <mutex>

#include "kvfile32/environment.h"
#include "kvfile32/thread_state.h"

namespace kv {
namespace {

struct ViewsLock {
  std::mutex mutex;
  std::atomic<ThreadState*> holder{nullptr};
};

// Created on first use and never destroyed: a thread may still be leaving
// the runtime while the library's static objects go away.
ViewsLock& viewsLock() {
  static ViewsLock* lock = new ViewsLock();
  return *lock;
}

// Guards release the lock on every path; this covers a holder that is left
// over when a raise reaches the export boundary.
void releaseIfHeld() {
  if (!holdsViewsLock()) return;
  viewsLock().holder.store(nullptr);
  viewsLock().mutex.unlock();
}

const bool g_releaseHookRegistered = [] {
  libraryHooks().releaseViewsLock.store(&releaseIfHeld);
  return true;
}();

}  // namespace

ViewsLockGuard::ViewsLockGuard() {
  ViewsLock& lock = viewsLock();
  lock.mutex.lock();
  lock.holder.store(threadState());
}

ViewsLockGuard::~ViewsLockGuard() {
  ViewsLock& lock = viewsLock();
  if (lock.holder.load() != threadState()) return;  // already given back
  lock.holder.store(nullptr);
  lock.mutex.unlock();
}

bool holdsViewsLock() {
  ThreadState* ts = threadState();
  return ts != nullptr && viewsLock().holder.load() == ts;
}

}  // namespace kv
