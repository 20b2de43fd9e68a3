// The header lock of a data file, shared with other processes.
//
// Contract: lockHeader takes the environment's operationLock on behalf of
// the file and then the header lock; unlockHeader always ends by releasing
// the operationLock. A raise between the two is handled by the export
// boundary, which unlocks the header with force.
#pragma once

#include <exception>

#include "open_file.h"

namespace kv {

struct Environment;

// Offset of the header lock region (1 byte) in every data file.
constexpr uint64_t kHeaderLockOffset = 0x80000100u;
// Record locks lie at the record address OR this.
constexpr uint32_t kRecordLockBase = 0x80000000u;

// Takes the operationLock and the header lock, re-reads the header and
// discards the cache when another process changed the file. Raises 38, 14,
// 15.
void lockHeader(OpenFile& file);

// Gives up the current record lock, then releases the header lock unless a
// transaction keeps it (burst mode, not forced, fewer than 50 operations),
// writing back dirty blocks (outside a transaction) and the header; always
// releases the operationLock. May raise 19 (or 14): the header lock and the
// operationLock are released all the same, and outside a transaction the
// cache is then discarded, since it may no longer match the disk.
void unlockHeader(OpenFile& file, bool force);

// An exclusively opened file, outside a transaction, with a journal: writes
// back its dirty blocks and its header and ends the journal period, so that
// the file is whole after every operation. On failure the period is rolled
// back (the cache dropped, the header copy re-read) and the error raised.
// The operationLock is held and stays held.
void endExclusiveOperation(OpenFile& file);

// Re-reads the 256 header bytes into the header copy (skipped when the lock
// is held, for views, exclusive files and files changed in a transaction),
// and with it duplicateCounter, recordCount and maxRecords; segmentSize
// when lastSegment changed. A failed read (14 after 11 tries, 15 short)
// leaves the copy as it was.
void rereadHeader(OpenFile& file);

// Re-reads the header copy from the file whatever the lock flags say
// (rereadHeader skips the read while the lock is held; after a rollback of
// the journal or inside a commit the copy may no longer match the file).
// The flags are left as they were. Raises what rereadHeader raises.
void rereadHeaderCopy(OpenFile& file);

// Unlocks, with force, the header of every file of the environment that no
// thread is operating on and that holds its header lock (not read-only, not
// exclusive, not a view). Takes the listLock; only tries the operationLock
// of each file, since a thread operating in the environment may be waiting
// for that listLock. The caller must not hold the environment's
// operationLock. Failures on those files are swallowed; the caller's
// errorNumber is left as it was.
void releaseIdleHeaderLocks(Environment& env);

// Holds the header lock for a scope. On a normal exit it unlocks without
// force; when the scope is left by a raise it leaves the unlock (with force)
// to the export boundary.
class HeaderLockScope {
 public:
  explicit HeaderLockScope(OpenFile& file) : file_(file), exceptions_(std::uncaught_exceptions()) {
    lockHeader(file);
  }
  ~HeaderLockScope() noexcept(false) {
    if (!released_ && std::uncaught_exceptions() == exceptions_) unlockHeader(file_, false);
  }
  void unlock(bool force) {
    released_ = true;
    unlockHeader(file_, force);
  }
  HeaderLockScope(const HeaderLockScope&) = delete;
  HeaderLockScope& operator=(const HeaderLockScope&) = delete;

 private:
  OpenFile& file_;
  int exceptions_;
  bool released_ = false;
};

}  // namespace kv
