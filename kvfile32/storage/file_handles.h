// File handles: 32-bit values that name open files, mapped through a table
// (never a pointer cast), safe against any value.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Gives the file a new handle (never 0 or -1, unique among open files) and
// stores it in file.handle. Raises 8.
int32_t registerFile(OpenFile& file);

// Forgets the file's handle.
void unregisterFile(OpenFile& file);

// Whether `handle` still names `file` (and the file was not closed during
// a transaction). Looks only at the table, never at the file, so it may be
// asked about a file that another thread has freed.
bool handleNamesFile(int32_t handle, const OpenFile* file);

// A file closed during a transaction: its handle no longer validates,
// though the file stays registered until the transaction finishes it. The
// table keeps this apart from the file's flags, so that the selection never
// reads flags, which the operationLock guards.
void markClosedInTransaction(OpenFile& file);

// The selection step of every export that takes a handle: validates the
// handle (open file, listed in its environment's openFiles under the
// listLock, not closed during a transaction) and makes the file the
// thread's currentFile and its environment the current environment.
// Raises 2. It writes nothing of the file: the per-operation resets
// (currentAddress, nextPiece, the lock-asked flag) are made under the
// operationLock by OperationScope.
OpenFile& selectFile(int32_t handle);

// Holds the operationLock on behalf of a selected file for a file operation
// of an export, from just after the selection to the end of the export, so
// that every field of the file the operation reads or writes is guarded by
// it, also before the header lock is taken. Entering re-checks the handle
// under the lock (another thread may have closed the file after the
// selection; raises 2) and clears currentAddress, nextPiece and the
// lock-asked flag for the new operation. The header unlock may give the
// lock back earlier; the scope then has nothing left to do. Left by a
// raise, it leaves the lock to the export boundary, whose forced unlock
// needs it. Must not be held where the thread then waits for the listLock
// (close, commit, rollback), since listLock holders wait for this lock.
class OperationScope {
 public:
  OperationScope(OpenFile& file, int32_t handle);
  ~OperationScope();
  // Gives the lock back before the end of the scope (before a nested export
  // selects a file, which takes the listLock).
  void release();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  OpenFile& file_;
  int exceptions_;
  bool released_ = false;
};

}  // namespace kv
