// Record locks and kept record locks.
//
// A record lock is a byte-range lock at the record's address OR 0x80000000
// on the keyed file's descriptor (also for records in segment files), so
// other processes and other handles of this one see it; no data lies there.
//
// Lock order. The caller holds the environment's operationLock, and a busy
// record is first looked for among the kept locks of other handles of the
// same environment on the same file, which needs the environment's listLock.
// Taking the listLock while holding the operationLock goes against the lock
// order, and listLock holders do wait for the operationLock: close takes the
// listLock and then the header lock (and so the operationLock), and the
// release of idle header locks visits files under the listLock. So the
// listLock is only tried here, briefly, never waited for without bound. The
// kept locks of the environment's files cannot change meanwhile: they are
// changed only under the operationLock, which this thread holds. If the
// listLock stays taken, the search is repeated at the next retry.
#include "kvfile32/storage/record_lock.h"

#include <chrono>
#include <new>
#include <thread>

#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/header_lock.h"
#include "platform/file.h"

namespace kv {

namespace {

constexpr int32_t kLockModeAskedOnly = 1;
constexpr int32_t kLockModeRecordAtOnce = 4;

// A busy record is retried after 10, 20, 40 and then 80 ms each time, for
// 60 seconds after the first failure.
constexpr int32_t kFirstRetryMs = 10;
constexpr int32_t kLongestRetryMs = 80;
constexpr std::chrono::seconds kRecordWaitLimit{60};

// How long a thread that holds the operationLock tries for the listLock
// before it gives the search up for this round: long enough for the short
// holders (handle checks, open, the flusher's scan), short enough not to
// stall against a holder that waits for this thread's operationLock.
constexpr int32_t kListLockTries = 20;
constexpr std::chrono::milliseconds kListLockPause{1};

uint64_t regionOf(int32_t address) { return static_cast<uint32_t>(address) | kRecordLockBase; }

// Case-insensitive comparison of two paths (ASCII letters; the paths are
// Windows names in the form the library resolved them).
bool samePath(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// 1: another handle of the environment on the same file keeps the lock;
// 0: none does; -1: the listLock could not be had this time.
bool tryListLockBriefly(Environment& env) {
  for (int32_t i = 0; i < kListLockTries; ++i) {
    if (tryEnterListLock(env)) return true;
    std::this_thread::sleep_for(kListLockPause);
  }
  return false;
}

int32_t keptBySibling(OpenFile& file, int32_t address) {
  Environment& env = *file.env;
  if (!tryListLockBriefly(env)) return -1;
  int32_t found = 0;
  for (const OpenFile* f = env.openFiles; f != nullptr && found == 0; f = f->nextInEnv) {
    if (f != &file && f->view == 0 && isLockHeld(*f, address) && sameFileName(*f, file)) found = 1;
  }
  leaveListLock(env);
  return found;
}

}  // namespace

bool sameFileName(const OpenFile& a, const OpenFile& b) {
  // path is a fixed array; a name that fills it without a terminator is
  // compared only over the array.
  char pa[sizeof a.path + 1];
  char pb[sizeof b.path + 1];
  for (size_t i = 0; i < sizeof a.path; ++i) {
    pa[i] = a.path[i];
    pb[i] = b.path[i];
  }
  pa[sizeof a.path] = '\0';
  pb[sizeof b.path] = '\0';
  return samePath(pa, pb);
}

int32_t siblingHoldsHeader(OpenFile& file) {
  Environment& env = *file.env;
  if (!tryListLockBriefly(env)) return -1;
  int32_t found = 0;
  for (const OpenFile* f = env.openFiles; f != nullptr && found == 0; f = f->nextInEnv) {
    if (f != &file && f->view == 0 && (f->flags & kFileHeaderLocked) != 0 && sameFileName(*f, file)) found = 1;
  }
  leaveListLock(env);
  return found;
}

int32_t lockRecord(OpenFile& file, int32_t address, int32_t length) {
  if (address == file.lockedAddress) return kOkay;
  unlockRecord(file);
  Environment& env = *file.env;
  const int32_t mode = env.lockMode.load();
  if ((mode & kLockModeAskedOnly) != 0 && (file.flags & kFileLockAsked) == 0) return kOkay;
  if (isLockHeld(file, address)) return kOkay;
  if (length <= 0) raise(kErrLength);

  kvp::LockResult result = kvp::tryLockRegion(file.fd, regionOf(address), static_cast<uint32_t>(length));
  // A failing lock call (not a busy region) would not mend by waiting, nor
  // would a region the file's own descriptor holds.
  if (result == kvp::LockResult::Error || result == kvp::LockResult::HeldHere) return kErrBusy;
  if (result == kvp::LockResult::Busy) {
    int32_t sibling = keptBySibling(file, address);
    if (sibling == 1) return kOkay;
    if ((mode & kLockModeRecordAtOnce) != 0) return kErrBusy;
    const auto firstFailure = std::chrono::steady_clock::now();
    int32_t pause = kFirstRetryMs;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      if (pause < kLongestRetryMs) pause *= 2;
      result = kvp::tryLockRegion(file.fd, regionOf(address), static_cast<uint32_t>(length));
      if (result == kvp::LockResult::Locked) break;
      if (result == kvp::LockResult::Error || result == kvp::LockResult::HeldHere) return kErrBusy;
      if (sibling < 0) {
        sibling = keptBySibling(file, address);
        if (sibling == 1) return kOkay;
      }
      if (std::chrono::steady_clock::now() - firstFailure > kRecordWaitLimit) return kErrBusy;
    }
  }
  file.lockedAddress = address;
  file.lockedLength = length;
  return kOkay;
}

void unlockRecord(OpenFile& file) {
  if (file.lockedLength == 0) return;
  kvp::unlockRegion(file.fd, regionOf(file.lockedAddress), static_cast<uint32_t>(file.lockedLength));
  file.lockedAddress = 0;
  file.lockedLength = 0;
}

void keepRecordLock(OpenFile& file) {
  if (file.lockedLength == 0) return;
  HeldLockChunk* chunk = &file.heldLocks;
  while (chunk->count >= kHeldLocksPerChunk) {
    if (chunk->next == nullptr) {
      HeldLockChunk* added = new (std::nothrow) HeldLockChunk();
      if (added == nullptr) raise(kErrNoMemory);  // the lock stays current and goes at the unlock
      chunk->next = added;
    }
    chunk = chunk->next;
  }
  file.env->envGeneration.fetch_add(1);
  chunk->address[chunk->count] = file.lockedAddress;
  chunk->length[chunk->count] = file.lockedLength;
  ++chunk->count;
  file.lockedAddress = 0;
  file.lockedLength = 0;
}

void releaseHeldLocks(OpenFile& file, int32_t address) {
  if (address == 0) address = file.positionAddress;
  if (address == 0) return;
  // The current lock, not yet kept, goes with the next header unlock.
  if (address == file.lockedAddress) return;
  const int32_t savedAddress = file.lockedAddress;
  const int32_t savedLength = file.lockedLength;
  const bool all = address == -1;
  HeldLockChunk* previous = nullptr;
  HeldLockChunk* chunk = &file.heldLocks;
  while (chunk != nullptr) {
    int32_t i = 0;
    while (i < chunk->count) {
      if (!all && chunk->address[i] != address) {
        ++i;
        continue;
      }
      file.lockedAddress = chunk->address[i];
      file.lockedLength = chunk->length[i];
      unlockRecord(file);
      --chunk->count;
      chunk->address[i] = chunk->address[chunk->count];
      chunk->length[i] = chunk->length[chunk->count];
      if (!all) break;  // the moved entry is looked at next only when all go
    }
    HeldLockChunk* next = chunk->next;
    if (previous != nullptr && chunk->count == 0) {
      previous->next = next;
      delete chunk;
    } else {
      previous = chunk;
    }
    chunk = next;
  }
  file.lockedAddress = savedAddress;
  file.lockedLength = savedLength;
}

bool isLockHeld(const OpenFile& file, int32_t address) {
  for (const HeldLockChunk* chunk = &file.heldLocks; chunk != nullptr; chunk = chunk->next) {
    const int32_t count = chunk->count < kHeldLocksPerChunk ? chunk->count : kHeldLocksPerChunk;
    for (int32_t i = 0; i < count; ++i) {
      if (chunk->address[i] == address) return true;
    }
  }
  return false;
}

}  // namespace kv
