// The dictionary of a keyed file: a chain of entries in dictionary blocks.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Reads entry `index` (0 = first, k > 0 following next links, -k previous
// links): zero-fills `capacity` bytes of `buffer`, copies min(length,
// capacity) data bytes, returns the full data length. Fatal mode raises 3, 9,
// 11; quiet mode stores the number in errorNumber and returns -1. The header
// lock must be held.
int32_t readDictionaryEntry(OpenFile& file, int32_t index, uint8_t* buffer, int32_t capacity, bool fatal);

// Length of field `field` of the first entry (from index 1 onwards) whose
// field 1 equals `name`; -2 when longer than `capacity` (the first capacity
// bytes are copied); -1 when no entry matches.
int32_t findDictionaryField(OpenFile& file, const uint8_t* name, int32_t nameLength, int32_t field,
                            uint8_t* buffer, int32_t capacity);

}  // namespace kv
