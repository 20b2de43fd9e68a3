#include "kvfile32/export_guard.h"

#include "kvfile32/environment.h"

namespace kv {

void releaseAfterRaise(ThreadState& ts) {
  OpenFile* file = ts.currentFile;
  if (file == nullptr || file->env == nullptr) return;
  if (file->view != 0) {
    if (auto release = libraryHooks().releaseViewsLock.load()) release();
  }
  // Guards normally give the listLock back while the raise unwinds; a hold
  // left over would block every other thread of the environment.
  while (holdsListLock(*file->env)) leaveListLock(*file->env);
  if (!holdsOperationLock(*file)) return;
  if (auto unlock = libraryHooks().unlockHeaderForce.load()) {
    // The caller is told the number of the first failure, not of a failure
    // while cleaning up after it.
    const int32_t reported = ts.errorNumber;
    try {
      unlock(*file);
    } catch (const KvError&) {
    } catch (const std::bad_alloc&) {
    }
    ts.errorNumber = reported;
  }
  // Whatever the unlock managed, the operation is over.
  leaveOperationLock(*file);
}

}  // namespace kv
