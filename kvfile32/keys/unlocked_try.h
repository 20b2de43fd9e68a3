// The unlocked first try of reads and seeks.
//
// Most reads and seeks meet no writer. They first run without the header
// lock, on the blocks the cache holds, and then check whether the file
// changed meanwhile: the header's change counter on disk is compared with
// the copy taken at the last header lock (in burst mode the environment's
// generation stands in for it). Writers move the counter before any block
// changes on disk, so an unchanged counter means the work saw a consistent
// file. When the check fails, or the work raised, the position is put back
// and the work is done again under the header lock; the caller sees only
// that second result.
//
// The try does not apply while the header lock is held or kept (it would
// gain nothing), for views and exclusive opens, and for reads that take a
// record lock on request or on files with kFlagBStoreReplacedAnew: those
// run under the header lock at once.
//
// Cost of a try whose check passes: the work itself (no system call when
// the cache holds every block it needs and no record lock is taken) plus
// one read of the 256 header bytes (a copy out of the header's mapping
// where the file has one, header_mapping.h), or nothing at all in burst mode
// while the environment's generation is unchanged.
#pragma once

#include <cstdint>

#include "kvfile32/error.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/thread_state.h"
#include "open_file.h"

namespace kv {

enum class TryKind { Seek, Read };

// The longest position key any file has: a length byte, at most 255 key
// bytes and room for the 4-byte suffix.
enum : int32_t { kPositionKeyCapacity = 5 + 255 };

// A copy of the position of a file.
struct SavedPosition {
  int32_t currentKey;
  int32_t positionAddress;
  int32_t positionBlock;
  int32_t positionIndex;
  int32_t keyBytes;
  uint8_t positionKey[kPositionKeyCapacity];
};

// Copies the position (raises 12 for a key buffer longer than any key can
// be, which the open path never lets through) and puts it back.
void savePosition(const OpenFile& file, SavedPosition& saved);
void restorePosition(OpenFile& file, const SavedPosition& saved);

// Whether the unlocked first try applies to the file. The caller holds the
// operationLock, so that the flags cannot change under the test.
bool unlockedTryApplies(const OpenFile& file, TryKind kind);

// The unlocked read check: true when the file cannot have changed since
// its header copy was taken (and then records the environment's generation
// in the file). Raises 14 or 15 when the header cannot be read.
bool unlockedReadCheck(OpenFile& file);

// One unlocked attempt: holds what must be put back when its result is
// thrown away.
class UnlockedAttempt {
 public:
  explicit UnlockedAttempt(OpenFile& file);
  // After the work: applies the check. True when it passed; the file's
  // current record lock and the operationLock are then released. False
  // puts the position and the error number back; the operationLock stays.
  bool keep();
  // After the work raised: the raise's releases are performed (they end
  // with the operationLock given up), and the error number is put back.
  void raised();

 private:
  OpenFile& file_;
  ThreadState& ts_;
  int32_t errorNumber_;
  SavedPosition saved_;
};

// Runs `work` (a callable returning int32_t) through the unlocked first try,
// or under the header lock when the try does not apply or its result is
// thrown away. The file is selected; the calling thread must not hold the
// operationLock yet. Errors of the locked run unwind to the export.
template <typename Work>
int32_t runWithUnlockedFirstTry(OpenFile& file, TryKind kind, Work&& work) {
  enterOperationLock(file);
  if (unlockedTryApplies(file, kind)) {
    UnlockedAttempt attempt(file);
    try {
      const int32_t result = work();
      if (attempt.keep()) return result;
    } catch (const KvError&) {
      attempt.raised();
    }
  }
  // The operationLock may still be held from above; taking the header lock
  // then finds it held already, and the unlock gives it back.
  HeaderLockScope header(file);
  return work();
}

}  // namespace kv
