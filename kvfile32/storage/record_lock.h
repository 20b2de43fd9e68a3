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

// Locks `length` bytes at the record lock region of `address` (no lock when
// lockMode flag 1 is set and the operation did not ask for one, or when the
// file already keeps that lock). A busy record that another handle of the
// same environment on the same path keeps counts as locked. Otherwise a
// busy record fails at once with lockMode flag 4, or is retried after 10,
// 20, 40, then 80 ms each time for 60 seconds. A region that overlaps one
// the file's own descriptor holds (a kept lock of a neighbouring record)
// fails at once: waiting for oneself could never end. Returns 0, or 23 when
// the record stays busy (the caller raises it). Raises 7 for a length below
// 1.
int32_t lockRecord(OpenFile& file, int32_t address, int32_t length);

// Releases the current record lock, if any.
void unlockRecord(OpenFile& file);

// Moves the current record lock into heldLocks. Raises 8.
void keepRecordLock(OpenFile& file);

// Unlocks and drops kept locks of `address`: -1 all, 0 the position's record
// (nothing when positionAddress is 0). The current lock (lockedAddress) is
// not touched. Chunks other than the first are freed when they empty.
void releaseHeldLocks(OpenFile& file, int32_t address);

// Whether a kept lock has that address.
bool isLockHeld(const OpenFile& file, int32_t address);

// Whether two open files name the same data file: their resolved paths are
// equal without regard to letter case.
bool sameFileName(const OpenFile& a, const OpenFile& b);

// Whether another handle of the file's environment on the same data file
// holds its header lock: 1 yes, 0 no, -1 the listLock could not be had
// this time. The caller holds the environment's operationLock, which
// guards the flags of every file of the environment; the listLock, which
// guards the list, is only tried, briefly (its holders may be waiting for
// that operationLock).
int32_t siblingHoldsHeader(OpenFile& file);

}  // namespace kv
