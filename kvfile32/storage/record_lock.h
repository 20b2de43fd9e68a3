// Record locks and the record locks a file keeps beyond one operation.
//
// Contract: the calling thread holds the operationLock on behalf of the
// file. At most one current lock per file (lockedAddress, lockedLength); it
// goes at the next record lock or the next header unlock unless it is moved
// into heldLocks.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Locks `length` bytes at the record lock region of `address`. Returns 0, or
// 23 when the record stays busy (the caller raises it).
int32_t lockRecord(OpenFile& file, int32_t address, int32_t length);

// Releases the current record lock, if any.
void unlockRecord(OpenFile& file);

// Moves the current record lock into heldLocks. Raises 8.
void keepRecordLock(OpenFile& file);

// Unlocks and drops kept locks of `address`: -1 all, 0 the position's record.
void releaseHeldLocks(OpenFile& file, int32_t address);

// Whether a kept lock has that address.
bool isLockHeld(const OpenFile& file, int32_t address);

}  // namespace kv
