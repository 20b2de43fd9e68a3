// The header lock of a data file.
//
// The header lock is a one-byte byte-range lock at 0x80000100 on the keyed
// file's own descriptor; no data lies there, since data files stay below
// 2 GiB. Holding it, an operation may read and change the file's structure;
// taking it re-reads the 256 header bytes, and the block cache survives as
// long as the change counter in them has not moved.
//
// Cost in system calls: a lock takes one lock call and one 256-byte read
// (none where the header is mapped, header_mapping.h), an unlock one unlock
// call; writes happen only for dirty blocks and a
// changed header. Nothing else is asked of the operating system.
#include "kvfile32/storage/header_lock.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/durability.h"
#include "kvfile32/storage/header_mapping.h"
#include "kvfile32/storage/header_write.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"

namespace kv {

void rereadHeaderCopy(OpenFile& file) {
  const int32_t saved = file.flags;
  file.flags = 0;
  try {
    rereadHeader(file);
  } catch (...) {
    file.flags = saved;
    throw;
  }
  file.flags = saved;
}

namespace {

// With any of these the file takes no header lock of its own: it holds it
// already, keeps it for its transaction, is opened exclusively, or is a
// view.
constexpr int32_t kNoLockNeeded = kFileChangedInTx | kFileExclusive | kFileHeaderLocked | kFileViewLocked;

// A busy header is tried every 10 ms for 3 minutes.
constexpr int32_t kHeaderRetries = 18000;
constexpr std::chrono::milliseconds kHeaderRetryPause{10};

// A failing header read is retried 10 times, 100 ms apart, after a first
// pause of 100 ms.
constexpr int32_t kRereadRetries = 10;
constexpr std::chrono::milliseconds kRereadPause{100};

// Operations a header lock may stay held in burst mode inside a
// transaction before it is given back.
constexpr int32_t kBurstOperations = 50;

constexpr int32_t kLockModeHeaderAtOnce = 8;

// The header changed by the flusher's request is given a moment, so the
// process that waits for it can take it.
constexpr std::chrono::milliseconds kFlusherYield{10};

kvp::LockResult tryHeaderRegion(const OpenFile& file) {
  return kvp::tryLockRegion(file.fd, kHeaderLockOffset, 1);
}

// Whether the calling thread holds the environment's operationLock on
// behalf of any of its files. Such a thread must not take the listLock to
// release idle header locks: the listLock comes first in the lock order.
bool holdsEnvironmentOperationLock(Environment& env) {
  ThreadState* ts = threadState();
  return ts != nullptr && env.operationLock.holder.load() == ts;
}

// Gives the operationLock up for a moment, so that idle header locks of
// the environment can be released (that needs the listLock, which may not
// be waited for while the operationLock is held) and so that a listLock
// holder that waits for this operationLock (a commit, a close) can finish.
// Meanwhile another thread may select and use this file (a shared handle):
// what the selection resets for its operation is this operation's own and
// is put back. Returns false when the file then needs no lock of its own
// any more.
bool stepAsideFromOperationLock(OpenFile& file) {
  Environment& env = *file.env;
  const int32_t lockAsked = file.flags & kFileLockAsked;
  const int32_t currentAddress = file.currentAddress;
  const int32_t nextPiece = file.nextPiece;
  const int32_t handle = file.handle;
  leaveOperationLock(file);
  if (!holdsEnvironmentOperationLock(env)) releaseIdleHeaderLocks(env);
  // Another thread may have closed the file meanwhile (a handle shared
  // while it is closed). A close unregisters the file under the
  // operationLock, so the file is touched again only once the lock is held
  // and the handle is found still naming it.
  {
    std::lock_guard<std::recursive_mutex> operation(env.operationLock.mutex);
    if (handle != 0 && !handleNamesFile(handle, &file)) {
      if (ThreadState* ts = threadState()) {
        if (ts->currentFile == &file) ts->currentFile = nullptr;
      }
      raise(kErrBadHandle);
    }
    enterOperationLock(file);
  }
  file.flags = (file.flags & ~kFileLockAsked) | lockAsked;
  file.currentAddress = currentAddress;
  file.nextPiece = nextPiece;
  return (file.flags & kNoLockNeeded) == 0;
}

// Takes the header lock region. Returns false when, after the operationLock
// was given up for a moment, the file turned out to need no lock of its own
// any more. Raises 38: at once when the file's own descriptor holds the
// region already (its flags then disagree with its locks; waiting for
// oneself could never end), and at once when another handle of this
// environment on the same file holds it. Within the environment nobody else
// operates while this thread holds the operationLock, so such a handle sits
// on the lock for the open transaction (its changed blocks are only in its
// own cache, which cannot be shared) and will not give it back before the
// transaction ends, which this thread's wait would keep from happening.
bool acquireHeaderRegion(OpenFile& file) {
  kvp::LockResult result = tryHeaderRegion(file);
  if (result == kvp::LockResult::Locked) return true;
  if (result == kvp::LockResult::Busy) {
    // Another file of this environment may be sitting on the lock between
    // operations (burst mode in a transaction).
    if (!stepAsideFromOperationLock(file)) return false;
    result = tryHeaderRegion(file);
    if (result == kvp::LockResult::Locked) return true;
  }
  // An error of the lock call itself would not go away by waiting.
  if (result != kvp::LockResult::Busy) raise(kErrHeaderBusy);
  const bool atOnce = (file.env->lockMode.load() & kLockModeHeaderAtOnce) != 0;
  int32_t sibling = siblingHoldsHeader(file);
  for (int32_t i = 0;; ++i) {
    if (sibling == 1 || atOnce || i >= kHeaderRetries) raise(kErrHeaderBusy);
    if (sibling < 0) {
      // The listLock is taken: its holder may be waiting for this
      // operationLock.
      if (!stepAsideFromOperationLock(file)) return false;
    } else {
      std::this_thread::sleep_for(kHeaderRetryPause);
    }
    result = tryHeaderRegion(file);
    if (result == kvp::LockResult::Locked) return true;
    if (result != kvp::LockResult::Busy) raise(kErrHeaderBusy);
    if (sibling < 0) sibling = siblingHoldsHeader(file);
  }
}

// Step 6 of the unlock: writes back and gives the header lock up. Whatever
// fails, the header lock and the operationLock are released; outside a
// transaction the cache is then discarded, since the blocks and the header
// copy may no longer match what is on disk and the next lock reads afresh.
// The failure is raised afterwards.
void releaseHeaderLock(OpenFile& file, Environment& env) {
  const bool tx = env.inTransaction.load() != 0;
  int32_t failure = kOkay;
  try {
    if (!tx) flushCache(file);
    if ((file.flags & kFileHeaderChanged) != 0) {
      file.headerTouched = 0;
      touchHeader(file);
    }
    // The file is whole again: its journal period is over.
    endJournalPeriod(file);
  } catch (const KvError& e) {
    failure = e.number;
  } catch (const std::bad_alloc&) {
    failure = kErrNoMemory;
  }
  if (failure != kOkay) {
    // Whatever of the period reached the file goes back to what it was.
    rollBackJournalPeriod(file);
    if (!tx) {
      discardCache(file);
      file.flags &= ~kFileHeaderChanged;
    }
  }
  // A closing file takes its journal along while it still holds the lock,
  // so that no other process is using it.
  if ((file.flags & kFileClosing) != 0) closeJournal(file, failure == kOkay);
  journalForgetHeader(file);
  kvp::unlockRegion(file.fd, kHeaderLockOffset, 1);
  file.flags &= ~kFileHeaderLocked;
  file.burstCountdown = env.burstMode.load() == 1 ? kBurstOperations : 0;
  leaveOperationLock(file);
  if (failure != kOkay) raise(failure);
}

// An operation that fails outside a transaction must leave the file as it
// was before it: what it wrote is undone from the journal and what it only
// changed in the cache is dropped (writing it back would put half an
// operation on disk). Without a journal the earlier behaviour stays: the
// forced unlock writes back what the cache holds.
void abandonOperation(OpenFile& file) {
  const bool held = (file.flags & (kFileHeaderLocked | kFileExclusive)) != 0 &&
                    (file.flags & (kFileChangedInTx | kFileViewLocked)) == 0 && file.view == 0;
  bool pending = (file.flags & kFileHeaderChanged) != 0 || journalPeriodOpen(file);
  pending = pending || hasDirtyBuffers(file);
  if (pending && held && durability() != Durability::None && file.env->inTransaction.load() == 0 &&
      file.handle != 0) {
    const bool undone = rollBackJournalPeriod(file);
    discardCache(file);
    file.flags &= ~kFileHeaderChanged;
    file.headerTouched = 0;
    if (undone) {
      try {
        rereadHeaderCopy(file);
      } catch (const KvError&) {
      }
    }
  }
  unlockHeader(file, true);
}

// The failure path of every export: a raise while the thread holds the
// operationLock for its current file gives the header back with force.
void unlockHeaderForced(OpenFile& file) { abandonOperation(file); }

}  // namespace

// The failure path of every export: a raise while the thread holds the
// operationLock for its current file gives the header back with force.
void registerHeaderLockHooks() { libraryHooks().unlockHeaderForce.store(&unlockHeaderForced); }

void lockHeader(OpenFile& file) {
  enterOperationLock(file);
  if (file.view != 0) {
    file.flags |= kFileHeaderLocked | kFileViewLocked;
    return;
  }
  if ((file.flags & kNoLockNeeded) != 0) return;
  if (!acquireHeaderRegion(file)) return;
  file.flags &= ~kFileHeaderChanged;
  const uint32_t noted = getLE32(file.header + kHdrChangeCounter);
  try {
    rereadHeader(file);
    // A journal left by a holder that died is undone before anything of
    // the file is used. Such a holder wrote the header (with a moved change
    // counter) before any block; an indexed file has no counter to tell.
    const bool moved = getLE32(file.header + kHdrChangeCounter) != noted || file.blockSize == 0;
    if (moved) journalForgetLengths(file);
    if (durability() != Durability::None && (moved || journalPeriodOpen(file) || !journalLookedFor(file)) &&
        recoverJournal(file)) {
      discardCache(file);
      closeSegments(file);
      rereadHeader(file);
    }
  } catch (...) {
    // The lock is not recorded as held yet, so no unlock would release it.
    kvp::unlockRegion(file.fd, kHeaderLockOffset, 1);
    throw;
  }
  // Another process wrote the file since the cache was filled.
  if (getLE32(file.header + kHdrChangeCounter) != noted) discardCache(file);
  file.lastGeneration = file.env->envGeneration.load();
  file.flags |= kFileHeaderLocked;
}

void rereadHeader(OpenFile& file) {
  if ((file.flags & kNoLockNeeded) != 0) return;
  // Read into a scratch copy: a failed or short read must not leave a torn
  // header behind.
  uint8_t fresh[kHeaderSize];
  int64_t got = readHeaderBytes(file, fresh);
  if (got < 0) {
    std::this_thread::sleep_for(kRereadPause);
    for (int32_t i = 0; i < kRereadRetries && got < 0; ++i) {
      got = readHeaderBytes(file, fresh);
      if (got < 0) std::this_thread::sleep_for(kRereadPause);
    }
    if (got < 0) raise(kErrSeek);
  }
  if (got != static_cast<int64_t>(sizeof fresh)) raise(kErrRead);
  const uint8_t oldLastSegment = file.header[kHdrLastSegment];
  std::memcpy(file.header, fresh, sizeof fresh);
  file.duplicateCounter = getBE32(file.header + kHdrDuplicateCounter);
  // Other processes insert and remove too; the copies the server reads
  // follow the header.
  file.recordCount = getBE32s(file.header + kHdrRecordCount);
  file.maxRecords = getBE32s(file.header + kHdrMaxRecords);
  journalNoteHeader(file, fresh);
  if (file.blockSize != 0 && file.header[kHdrLastSegment] != oldLastSegment) {
    const int64_t length = kvp::fileLength(file.fd);
    file.segmentSize = length < 0 ? 0 : length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  }
  file.headerTouched = 0;
}

void endExclusiveOperation(OpenFile& file) {
  if ((file.flags & kFileExclusive) == 0 || (file.flags & kFileChangedInTx) != 0 || file.view != 0) return;
  if (durability() == Durability::None || file.handle == 0) return;
  if (file.env->inTransaction.load() != 0) return;
  bool dirty = (file.flags & kFileHeaderChanged) != 0 || journalPeriodOpen(file);
  dirty = dirty || hasDirtyBuffers(file);
  if (!dirty) return;
  try {
    flushCache(file);
    if ((file.flags & kFileHeaderChanged) != 0) {
      file.headerTouched = 0;
      touchHeader(file);
    }
    endJournalPeriod(file);
  } catch (...) {
    rollBackJournalPeriod(file);
    discardCache(file);
    file.flags &= ~kFileHeaderChanged;
    file.headerTouched = 0;
    try {
      rereadHeaderCopy(file);
    } catch (const KvError&) {
    }
    throw;
  }
}

void unlockHeader(OpenFile& file, bool force) {
  unlockRecord(file);
  if ((file.flags & (kFileChangedInTx | kFileExclusive | kFileViewLocked)) != 0 ||
      (file.flags & kFileHeaderLocked) == 0) {
    if ((file.flags & kFileExclusive) != 0) {
      // An exclusive file is made whole at the end of every operation, as
      // any other: a killed load must not lose what the file held.
      try {
        endExclusiveOperation(file);
      } catch (...) {
        leaveOperationLock(file);
        throw;
      }
    }
    leaveOperationLock(file);
    return;
  }
  const bool flusherAsked = (file.flags & kFileReleaseAsked) != 0;
  if (flusherAsked) {
    file.flags &= ~kFileReleaseAsked;
    force = true;
  }
  Environment& env = *file.env;
  if (--file.burstCountdown < 0) force = true;
  if (env.burstMode.load() != 1) force = true;
  if (env.inTransaction.load() != 0 && !force) {
    leaveOperationLock(file);
    return;
  }
  releaseHeaderLock(file, env);
  if (flusherAsked) {
    if (!holdsEnvironmentOperationLock(env)) releaseIdleHeaderLocks(env);
    std::this_thread::sleep_for(kFlusherYield);
  }
}

void releaseIdleHeaderLocks(Environment& env) {
  ThreadState* ts = threadState();
  if (ts == nullptr) return;
  // Failures on other files are not this operation's; its error number
  // stays as it was.
  const int32_t reported = ts->errorNumber;
  ListLockGuard guard(env);
  for (OpenFile* f = env.openFiles; f != nullptr; f = f->nextInEnv) {
    if (f->view != 0) continue;
    // A file whose environment's operationLock is taken is being operated
    // on (by whoever holds it), so it is not idle. Waiting for the lock here
    // could deadlock: its holder may be waiting for this listLock.
    if (!tryEnterOperationLock(*f)) continue;
    const bool idleHolder = (f->flags & (kFileReadOnly | kFileExclusive)) == 0 &&
                            (f->flags & kFileHeaderLocked) != 0 && f->lockDepth == 1;
    if (!idleHolder) {
      leaveOperationLock(*f);
      continue;
    }
    f->flags &= ~kFileReleaseAsked;
    try {
      unlockHeader(*f, true);
    } catch (const KvError&) {
    } catch (const std::bad_alloc&) {
    }
    if (holdsOperationLock(*f)) leaveOperationLock(*f);
  }
  ts->errorNumber = reported;
}

}  // namespace kv
