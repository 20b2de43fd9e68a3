// Closing files.
//
// A close marks the file as being closed, takes its header lock so that no
// other process is between two writes of the file, gives back the record
// locks it keeps, and unlocks the header with force, which writes back the
// dirty blocks and the header. During a transaction the file is then only
// marked closed: its changes belong to the transaction, which finishes the
// file when it ends. Otherwise everything the file owns is freed and it is
// unlinked from its environment.
//
// The environment's teardown closes its files through libraryHooks().
// closeFile, registered below. That close must always end with the file
// unlinked and freed, even when its header lock cannot be had or its blocks
// cannot be written: the teardown has nobody to report to and must neither
// leak the file nor try it again forever.
#include <mutex>
#include <new>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/block_cipher.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/header_mapping.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/segment_files.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/views/view_file.h"
#include "platform/file.h"

namespace kv {
namespace {

void unlink(Environment& env, OpenFile& file) {
  for (OpenFile** link = &env.openFiles; *link != nullptr; link = &(*link)->nextInEnv) {
    if (*link == &file) {
      *link = file.nextInEnv;
      break;
    }
  }
  file.nextInEnv = nullptr;
}

void setFlagsUnderOperationLock(OpenFile& file, int32_t set, int32_t clear) {
  if (holdsOperationLock(file)) {
    file.flags = (file.flags | set) & ~clear;
    return;
  }
  OperationLockGuard operation(file);
  file.flags = (file.flags | set) & ~clear;
}

// Steps 3 to 7 of a close: mark, lock the header, give back kept locks and
// unlock with force. listLock held. Raises 38 (header busy) and the write
// errors of the unlock; the closing mark is taken back on failure, since the
// file then stays open.
void releaseForClose(OpenFile& file) {
  setFlagsUnderOperationLock(file, kFileClosing, 0);
  try {
    lockHeader(file);
    // A file changed in the open transaction keeps its header lock and its
    // record locks until the transaction ends: its changed blocks are still
    // only in the cache, and another process must not see a header that
    // points at them, nor change the records, before commit or rollback.
    if (file.view == 0 && (file.flags & kFileChangedInTx) != 0 && file.env->inTransaction.load() != 0) {
      unlockHeader(file, false);
      return;
    }
    if (file.view == 0) {
      // An exclusive file, or one changed in the transaction, has kept its
      // header "locked" without the region; make the unlock a full release.
      if ((file.flags & kFileExclusive) != 0) file.flags = (file.flags | kFileHeaderLocked) & ~kFileExclusive;
      if ((file.flags & kFileChangedInTx) != 0) {
        file.flags = (file.flags | kFileHeaderLocked) & ~kFileChangedInTx;
      }
      releaseHeldLocks(file, -1);
    } else {
      closeView(file);
    }
    unlockHeader(file, true);
  } catch (...) {
    setFlagsUnderOperationLock(file, 0, kFileClosing);
    throw;
  }
}

void teardownClose(OpenFile& file) { closeFileForced(file); }

}  // namespace

void registerCloseHooks() { libraryHooks().closeFile.store(&teardownClose); }

void freeOpenFile(OpenFile* file, bool closeDescriptor) {
  if (file == nullptr) return;
  if (file->cache != nullptr) freeCache(*file);
  closeSegments(*file);
  freeCipher(*file);
  freeViewState(*file);
  if (auto freeRestrictions = libraryHooks().freeRestrictions.load()) freeRestrictions(*file);
  // Kept-lock chunks beyond the first are given back by releaseHeldLocks;
  // any left over after a failed release are freed here.
  HeldLockChunk* chunk = file->heldLocks.next;
  while (chunk != nullptr) {
    HeldLockChunk* next = chunk->next;
    delete chunk;
    chunk = next;
  }
  file->heldLocks.next = nullptr;
  closeJournal(*file, false);
  unmapHeader(*file);
  if (closeDescriptor && file->fd != 0) kvp::closeFile(file->fd);
  file->fd = 0;
  file->segFd[0] = 0;
  delete[] file->variableArea;
  delete file;
}

void finishClosedFile(OpenFile& file) {
  Environment& env = *file.env;
  ThreadState* ts = threadState();
  {
    // Under the operationLock: an operation that entered it and still finds
    // the handle registered may use the file until it lets go.
    std::lock_guard<std::recursive_mutex> operation(env.operationLock.mutex);
    unregisterFile(file);
  }
  unlink(env, file);
  if (ts != nullptr && ts->currentFile == &file) ts->currentFile = nullptr;
  freeOpenFile(&file, true);
}

void closeFile(OpenFile& file) {
  Environment& env = *file.env;
  env.envGeneration.fetch_add(1);
  ListLockGuard list(env);
  releaseForClose(file);
  if (env.inTransaction.load() != 0) {
    setFlagsUnderOperationLock(file, kFileClosedInTx, 0);
    markClosedInTransaction(file);
    return;
  }
  finishClosedFile(file);
}

void closeFileForced(OpenFile& file) {
  Environment& env = *file.env;
  env.envGeneration.fetch_add(1);
  ListLockGuard list(env);
  if ((file.flags & kFileClosedInTx) == 0) {
    try {
      releaseForClose(file);
    } catch (const KvError&) {
    } catch (const std::bad_alloc&) {
    }
    // Whatever the release managed, this thread keeps nothing of the file:
    // the descriptor's close below gives back its header and record locks.
    while (holdsOperationLock(file)) leaveOperationLock(file);
  }
  finishClosedFile(file);
}

}  // namespace kv
