// The key utilities of the exported interface: a caller's key value in
// stored form (KVK_keyadjust) and the key of the position's record for any
// key number (KVK_GetKey).
//
// Contract: the file is selected; the calling thread holds no lock of it.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Converts the `length` value bytes of `key` in place into the stored form
// of the key that `keyNumber` names (as KVK_seek takes key numbers). At most
// `length` bytes are written. Raises 6, 7.
void adjustKey(OpenFile& file, uint8_t* key, int32_t length, int32_t keyNumber);

// Writes the key of the position's record for key `keyNumber` (0-based, -1
// the current key) into `buffer`, as it stood before the reversible
// transformations (inversion, top-bit flip, reversal; the case and accent
// maps stay applied): `size` bytes are cleared, as many key bytes as fit are
// copied, and their number is returned. Indexed files write the record
// number as `size` decimal digits and return `size`.
//
// When the key is not the current key (or the position has no key), the
// record is fetched without a lock and its key built; the position then
// moves onto that record's entry of the key, so that next and previous
// reads follow it. When no entry of the record is found the position is
// left as it was. Raises 7 (no buffer, or size below the key's value
// length), 6 (key number), 17 (a key other than the position's in a file
// without records), and the fetch's and the search's errors.
int32_t getPositionKey(OpenFile& file, uint8_t* buffer, int32_t size, int32_t keyNumber);

}  // namespace kv
