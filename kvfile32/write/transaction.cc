// Commit and rollback of an environment's transaction.
//
// Both work through the environment's files in list order under the
// listLock, with the environment's operationLock held throughout (see
// OperationHold): the listLock alone keeps new operations from starting,
// since every one selects its file under it, but an operation that had
// selected its file just before could otherwise run between two files,
// already outside the transaction, and write a block of a file that is
// still to be rolled back.
//
// Failures on one file do not stop the others. Every file must come out of
// the transaction released (header lock, kept record locks, closed-file
// bookkeeping), whatever happened to its neighbours: a file left with flags
// bit 0x0800 once the transaction is over would keep its header lock, and so
// every other process out, for as long as it stays open.
#include "kvfile32/write/transaction.h"

#include <memory>
#include <new>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/header_write.h"
#include "kvfile32/storage/open_file_facts.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/undo_log.h"
#include "platform/file.h"

namespace kv {

namespace {

// A header lock of these kinds is no region of ours to give back: an
// exclusive file never takes it, a view only pretends to.
constexpr int32_t kNoRegion = kFileExclusive | kFileViewLocked;

// The header is held by this file, one way or another.
constexpr int32_t kHeaderHeld = kFileHeaderLocked | kFileChangedInTx | kFileExclusive;

// Holds the environment's operationLock for the scope, on behalf of a record
// of its own, so that the per-file enter and leave of the files (the header
// unlock leaves it for its file) never let the lock go in between.
class OperationHold {
 public:
  explicit OperationHold(Environment& env) : anchor_(new OpenFile()) {
    anchor_->env = &env;
    enterOperationLock(*anchor_);
  }
  ~OperationHold() { leaveOperationLock(*anchor_); }
  OperationHold(const OperationHold&) = delete;
  OperationHold& operator=(const OperationHold&) = delete;

 private:
  std::unique_ptr<OpenFile> anchor_;
};

// The first failure of a run over the files; later ones are not reported.
class FirstFailure {
 public:
  template <typename Step>
  bool run(Step&& step) {
    try {
      step();
      return true;
    } catch (const KvError& e) {
      note(e.number);
    } catch (const std::bad_alloc&) {
      note(kErrNoMemory);
    }
    return false;
  }
  void raiseIfAny() const {
    if (number_ != kOkay) raise(number_);
  }

 private:
  void note(int32_t number) {
    if (number_ == kOkay) number_ = number;
  }
  int32_t number_ = kOkay;
};

bool isKeyed(const OpenFile& file) { return file.view == 0 && file.blockSize != 0; }

// Commit, first pass, for one file: its dirty blocks reach the disk between
// the header write that sets the commit-in-progress flag and the one of the
// second pass that clears it.
void writeBackFile(OpenFile& file) {
  if (!isKeyed(file)) return;
  OperationLockGuard operation(file);
  if (!hasDirtyBuffers(file)) return;
  if ((file.flags & kHeaderHeld) == 0) {
    // The file gave its header lock back during the transaction (it was
    // closed, or an operation on it failed). Its blocks are written under
    // the lock all the same; if another process changed the file meanwhile,
    // taking the lock drops the cache, and with it these blocks, which no
    // longer fit the file.
    lockHeader(file);
    if (!hasDirtyBuffers(file)) return;
  }
  file.header[kHdrFlagsB] = static_cast<uint8_t>(file.header[kHdrFlagsB] | kFlagBCommitWriting);
  file.headerTouched = 0;
  touchHeader(file);
  writeBackDirty(file);
}

// A file whose blocks could not all be written: what is left unwritten is
// dropped, and its header copy goes back to what the file holds, so that
// nothing of the failed commit is written later. A header that reached the
// disk with the commit-in-progress flag keeps it there (the flag is cleared
// in the copy only, so that the second pass does not clear it on disk):
// every later open knows then that the file's blocks may be half written.
void abandonCommit(OpenFile& file) {
  OperationLockGuard operation(file);
  // With a journal, what the commit wrote of this file is undone: the file
  // goes back to what it held before the transaction.
  rollBackJournalPeriod(file);
  discardCache(file);
  try {
    rereadHeaderCopy(file);
  } catch (const KvError&) {
    // The copy stays as it was; its pending changes are dropped below.
  }
  file.header[kHdrFlagsB] = static_cast<uint8_t>(file.header[kHdrFlagsB] & ~kFlagBCommitWriting);
  file.flags &= ~kFileHeaderChanged;
}

// Commit, second pass, for one file, before it is released: the added
// buffers go, and the header is written again without the flag.
void completeCommit(OpenFile& file) {
  if (!isKeyed(file)) return;
  OperationLockGuard operation(file);
  if (!hasDirtyBuffers(file)) releaseExtraBuffers(file);
  if ((file.header[kHdrFlagsB] & kFlagBCommitWriting) != 0) {
    file.header[kHdrFlagsB] = static_cast<uint8_t>(file.header[kHdrFlagsB] & ~kFlagBCommitWriting);
    file.headerTouched = 0;
    try {
      touchHeader(file);
    } catch (...) {
      // With a journal the failed commit of the file is undone whole, so
      // that the failure it reports is true of the file.
      if (journalPeriodOpen(file)) {
        rollBackJournalPeriod(file);
        discardCache(file);
        file.flags &= ~kFileHeaderChanged;
        try {
          rereadHeaderCopy(file);
        } catch (const KvError&) {
        }
      }
      throw;
    }
  }
}

// Segment files that the transaction created (the header re-read at
// rollback names fewer than the copy did) are closed and removed: the
// rolled-back header does not know them, and a later growth of the file
// must be able to create them anew.
void removeSegmentsAbove(OpenFile& file, int32_t lastBefore) {
  if (!hasDataBlocks(file)) return;
  const int32_t last = file.header[kHdrLastSegment];
  for (int32_t s = last + 1; s <= lastBefore && s < kMaxSegmentFiles; ++s) {
    if (file.segFd[s] != 0 && file.segFd[s] != file.fd) kvp::closeFile(file.segFd[s]);
    file.segFd[s] = 0;
    kvp::removeFile(segmentFileName(file.path, s));
  }
}

// Puts back what the file's direct writes changed. A file that gave its
// header lock back during the transaction (closed during it) takes it again
// first; when another process has written the file meanwhile, undoing the
// writes would undo that process's work too, so the log is dropped.
void undoDirectWrites(OpenFile& file) {
  if (!hasUndoLog(file)) return;
  if ((file.flags & kHeaderHeld) == 0) {
    const uint32_t counter = getLE32(file.header + kHdrChangeCounter);
    lockHeader(file);
    if (getLE32(file.header + kHdrChangeCounter) != counter) {
      dropUndoLog(file);
      return;
    }
  }
  applyUndoLog(file);
}

// Rollback for one file, before it is released.
void rollbackFile(OpenFile& file) {
  OperationLockGuard operation(file);
  file.flags &= ~kFileHeaderChanged;
  if (file.view != 0) return;
  file.nextPiece = 0;
  file.dataBlockHint = 0;
  file.positionAddress = 0;
  file.positionBlock = 0;
  file.positionIndex = 0;
  file.foundAddress = 0;
  file.foundBlock = 0;
  file.foundIndex = 0;
  file.currentKey = 0;
  // Every change the transaction made in the cache goes with its buffers.
  discardCache(file);
  releaseExtraBuffers(file);
  const bool held = (file.flags & (kFileHeaderLocked | kFileChangedInTx)) != 0;
  // A file whose records are written straight to it: the journal holds the
  // old bytes of everything the transaction wrote, and a rollback that a
  // failing write cuts short is finished from it by the next header locker
  // or opener. (Files with data blocks write nothing of a transaction before
  // its commit but fresh blocks beyond the end.)
  if (held && (file.flagsA & kFlagADataBlocks) == 0 && journalPeriodOpen(file)) rollBackJournalPeriod(file);
  undoDirectWrites(file);
  const int32_t lastBefore = file.header[kHdrLastSegment];
  rereadHeaderCopy(file);
  file.recordCount = getBE32s(file.header + kHdrRecordCount);
  file.maxRecords = getBE32s(file.header + kHdrMaxRecords);
  file.duplicateCounter = getBE32(file.header + kHdrDuplicateCounter);
  if (held && isKeyed(file)) removeSegmentsAbove(file, lastBefore);
}

// The end of the transaction for one file, after commit or rollback: its
// kept record locks go, a changed file (and any other that still sits on
// its header lock) gives the header lock back with force, and a file closed
// during the transaction is closed for real. `next` is not touched here: the
// file may be freed.
void releaseFile(OpenFile& file) {
  enterOperationLock(file);
  int32_t failure = kOkay;
  try {
    releaseHeldLocks(file, -1);
    if ((file.flags & kFileChangedInTx) != 0) {
      file.flags &= ~kFileChangedInTx;
      if ((file.flags & kNoRegion) == 0 && file.view == 0) file.flags |= kFileHeaderLocked;
      // An exclusive file ends its journal period with the transaction.
      endExclusiveOperation(file);
    }
    // Outside a transaction no header lock is kept between operations; one
    // held for the transaction's reads in burst mode would otherwise stay
    // until the file's next operation, keeping other processes out.
    if ((file.flags & kFileHeaderLocked) != 0 && (file.flags & kNoRegion) == 0 && file.view == 0) {
      unlockHeader(file, true);
    }
  } catch (const KvError& e) {
    failure = e.number;
  } catch (const std::bad_alloc&) {
    failure = kErrNoMemory;
  }
  if (holdsOperationLock(file)) leaveOperationLock(file);
  if ((file.flags & kFileClosedInTx) != 0) {
    file.flags &= ~kFileClosedInTx;
    finishClosedFile(file);
  }
  if (failure != kOkay) raise(failure);
}

// Releases every file of the environment (listLock held), noting failures.
void releaseAll(Environment& env, FirstFailure& failure) {
  OpenFile* file = env.openFiles;
  while (file != nullptr) {
    OpenFile* next = file->nextInEnv;
    failure.run([&] { releaseFile(*file); });
    file = next;
  }
}

void commitNow(Environment& env) {
  ListLockGuard list(env);
  OperationHold hold(env);
  if (env.inTransaction.exchange(0) == 0) raise(kErrNoTransaction);
  FirstFailure failure;
  for (OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    if (!failure.run([&] { writeBackFile(*f); })) failure.run([&] { abandonCommit(*f); });
  }
  for (OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    failure.run([&] { completeCommit(*f); });
  }
  // Direct writes are on disk already; their undo information is no longer
  // needed.
  dropEnvironmentUndoLogs(env);
  releaseAll(env, failure);
  failure.raiseIfAny();
}

void rollbackNow(Environment& env) {
  ListLockGuard list(env);
  OperationHold hold(env);
  if (env.inTransaction.exchange(0) == 0) raise(kErrNoTransaction);
  if (ThreadState* ts = threadState()) ts->keySearch.depth = 0;
  FirstFailure failure;
  for (OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    failure.run([&] { rollbackFile(*f); });
  }
  dropEnvironmentUndoLogs(env);
  releaseAll(env, failure);
  failure.raiseIfAny();
}

}  // namespace

// An environment torn down with its transaction open rolls it back.
void registerTransactionHooks() { libraryHooks().rollback.store(&rollbackNow); }

int32_t beginTransaction(Environment& env) {
  int32_t closed = 0;
  return env.inTransaction.compare_exchange_strong(closed, 1) ? kOkay : kErrTransactionOpen;
}

void commitTransaction(Environment& env) { commitNow(env); }

void rollbackTransaction(Environment& env) { rollbackNow(env); }

}  // namespace kv
