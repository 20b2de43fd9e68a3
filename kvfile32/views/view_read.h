// The operations on an open view: reads, seek, positions, dictionary and
// restrictions, each answered through the views runtime.
//
// Each is called for a selected view (the thread's currentFile) without
// any lock held; it takes the environment's operationLock for the file and
// the views lock for every runtime call.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// The record read of a view (KVK_ExtReadDirect and the reads built on it):
// read code (the low byte of `flags`) 1 keeps the current record, 2 takes
// the next one (asking the runtime for a block of records when none is
// left); then the record's data from `offset` are copied into `buffer` as
// for any file: the number of bytes copied, -2 when the record did not fit,
// the record's length for a null buffer. Raises 17 (another read code, or
// the runtime refused or answered with a block that is not one), 4 (the
// end of the view), 32 (negative offset), 7 (negative size).
int32_t readView(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset);

// The views read step alone: 0, or the number of records still held from
// the last block. Raises as readView.
int32_t viewReadStep(OpenFile& file, int32_t readCode);

// KVK_seek on a view: the first record for the key (key number n asks the
// runtime for key n - 1). Raises 17 (refused), 3 (no record), 7 (negative
// length, or a null key with a length).
int32_t seekView(OpenFile& file, const uint8_t* key, int32_t length, int32_t keyNumber);

// KVK_getpos on a view: a token for the current record, saving a copy of
// it when it has none yet. KVK_setpos: 0 for the current token or one this
// view handed out (restoring that record), -1 for any other value.
int32_t viewPosition(OpenFile& file);
int32_t setViewPosition(OpenFile& file, int32_t token);

// KVK_dict on a view: index 0 gives 1 and copies nothing; index i > 0 the
// runtime's entry i, at most `capacity` bytes of it, returning the number
// copied. Raises 3 (negative index, no entry, an empty one).
int32_t viewDictionary(OpenFile& file, int32_t index, uint8_t* buffer, int32_t capacity);

}  // namespace kv
