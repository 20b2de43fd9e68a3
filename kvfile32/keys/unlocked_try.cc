#include "kvfile32/keys/unlocked_try.h"

#include <cstring>

#include "kvfile32/environment.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_mapping.h"
#include "kvfile32/storage/record_lock.h"
#include "platform/file.h"

namespace kv {

namespace {

// With any of these the header lock is held or never needed, and the
// check would pass without looking: nothing to gain from a try.
constexpr int32_t kLockedOrExclusive = kFileViewLocked | kFileHeaderLocked | kFileExclusive;

}  // namespace

void savePosition(const OpenFile& file, SavedPosition& saved) {
  if (file.keyBufSize < 0 || file.keyBufSize > kPositionKeyCapacity) raise(kErrKeySize);
  saved.currentKey = file.currentKey;
  saved.positionAddress = file.positionAddress;
  saved.positionBlock = file.positionBlock;
  saved.positionIndex = file.positionIndex;
  saved.keyBytes = file.keyBufSize;
  std::memcpy(saved.positionKey, file.positionKey, static_cast<size_t>(saved.keyBytes));
}

void restorePosition(OpenFile& file, const SavedPosition& saved) {
  file.currentKey = saved.currentKey;
  file.positionAddress = saved.positionAddress;
  file.positionBlock = saved.positionBlock;
  file.positionIndex = saved.positionIndex;
  std::memcpy(file.positionKey, saved.positionKey, static_cast<size_t>(saved.keyBytes));
}

bool unlockedTryApplies(const OpenFile& file, TryKind kind) {
  if (file.view != 0 || (file.flags & kLockedOrExclusive) != 0) return false;
  if (kind == TryKind::Read) {
    if ((file.flags & kFileLockAsked) != 0 || (file.flagsB & kFlagBStoreReplacedAnew) != 0) return false;
  }
  return true;
}

bool unlockedReadCheck(OpenFile& file) {
  if (file.view != 0 || (file.flags & kLockedOrExclusive) != 0) return true;
  Environment& env = *file.env;
  const uint32_t generation = env.envGeneration.load();
  if (env.burstMode.load() == 1 && file.lastGeneration == generation) return true;
  uint8_t head[kHeaderSize];
  const int64_t got = readHeaderBytes(file, head);
  if (got < 0) raise(kErrSeek);
  if (got != static_cast<int64_t>(sizeof head)) raise(kErrRead);
  if (std::memcmp(head + kHdrChangeCounter, file.header + kHdrChangeCounter, 4) != 0) return false;
  file.lastGeneration = generation;
  return true;
}

UnlockedAttempt::UnlockedAttempt(OpenFile& file)
    : file_(file), ts_(requireThreadState()), errorNumber_(ts_.errorNumber) {
  savePosition(file, saved_);
}

bool UnlockedAttempt::keep() {
  if (unlockedReadCheck(file_)) {
    unlockRecord(file_);
    leaveOperationLock(file_);
    return true;
  }
  // The work is discarded, and with it what its record lock protected. The
  // lock goes before the locked run waits for the header lock: a writer of
  // another process holding the header lock may be waiting for this very
  // record, and neither would get on (the header lock comes first).
  unlockRecord(file_);
  restorePosition(file_, saved_);
  ts_.errorNumber = errorNumber_;
  return false;
}

void UnlockedAttempt::raised() {
  // The raise released nothing yet: the export's trap is further out. Its
  // releases (record lock, operationLock) happen here, as they would have
  // on the way out; the position stays as the work left it.
  releaseAfterRaise(ts_);
  ts_.errorNumber = errorNumber_;
}

}  // namespace kv
