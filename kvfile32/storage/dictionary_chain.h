// Walking a keyed file's dictionary chain as it is stored, for tools and
// checks that read the file directly (not through an OpenFile and its
// cache). Takes no locks and reports failures as error numbers; every link,
// slot and length read from the file is checked before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/file.h"

namespace kv {

// One dictionary entry as stored.
struct StoredDictionaryEntry {
  uint32_t link = 0;      // block address | slot of the entry itself
  uint32_t next = 0;      // link to the next entry, 0 = last
  uint32_t previous = 0;  // link to the previous entry, 0 = first
  std::vector<uint8_t> data;  // the entry's data (its fields)
};

// Follows the dictionary chain of the keyed file open on `fd` (header
// `header`) from dictionaryRoot along the next links, at most `limit`
// entries. Returns 0 (entries holds the chain), or the error of the first
// link that cannot be followed, with `entries` holding the entries before
// it: 9 for a slot 0, a slot above the block's count, or an entry that does
// not lie inside its block; 20 or 28 for a bad block address, or a block in
// a segment file; 10 for a short read; 11 for a block that is not a
// dictionary block at that address; 9 also when the chain is longer than
// `limit` (a cycle).
int32_t readDictionaryChain(kvp::FileDesc fd, const uint8_t* header, std::vector<StoredDictionaryEntry>& entries,
                            size_t limit = 100000);

}  // namespace kv
