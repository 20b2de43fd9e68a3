// Reading one record into a caller's buffer: the body of KVK_read,
// KVK_ExtRead and KVK_ExtReadDirect.
//
// The caller's buffer receives the record's key area (keyLength bytes: from
// the record, or from the position key in a file without record data), then
// the record's data with the first `offset` data bytes skipped, piece after
// piece for a record stored in several pieces. While further pieces are
// read the first piece stays locked (when the lock mode takes record locks
// at all), so that another process cannot change the chain meanwhile.
//
// Results: the number of bytes placed; -2 when the record did not fit (the
// buffer holds what fitted, the error number is not touched), also when the
// buffer ends exactly where data would follow; with a null buffer the
// record's whole length, key area and every piece's data, with nothing
// copied.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

enum : int32_t { kReadDidNotFit = -2 };

// KVK_ExtReadDirect on a selected file, without a lock held: checks the
// arguments, asks for a record lock with flag 0x1000, and runs the read
// worker through the unlocked first try or under the header lock. Raises
// 17 (read mode), 32 (offset), 7 (negative size) and everything the step
// and the fetches raise.
int32_t readRecord(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset, int32_t address);

// The read worker: moves the position (read step), keeps the record lock
// with flag 0x1000, and copies the record. The operationLock is held.
int32_t readWorker(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset, int32_t address);

}  // namespace kv
