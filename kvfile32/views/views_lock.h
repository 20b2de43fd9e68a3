// The process-wide views lock.
//
// One lock for the whole process serialises every call into the views
// runtime and its loading, whatever environment the caller works in. It is
// taken last (after the listLock, the operationLock and any file lock) and
// released right after the runtime returns; it is never held while waiting
// for a file lock. The holder's ThreadState is recorded, so that the
// release steps of a raise can tell whether the failing thread holds it.
#pragma once

namespace kv {

// Holds the views lock for its scope. Not re-entrant: a holder never calls
// the runtime through a second guard.
class ViewsLockGuard {
 public:
  ViewsLockGuard();
  ~ViewsLockGuard();
  ViewsLockGuard(const ViewsLockGuard&) = delete;
  ViewsLockGuard& operator=(const ViewsLockGuard&) = delete;
};

// Whether the calling thread holds the views lock.
bool holdsViewsLock();

}  // namespace kv
