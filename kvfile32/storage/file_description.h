// A readable description of a data file's head, keys and dictionary, for
// tools and for checking what the creator wrote.
//
// These functions read the file directly (not through an OpenFile and its
// cache), take no locks, and report failures as error numbers; every length
// and link read from the file is checked before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kv {

// Describes the file `path` (the library's path form) into `out`: its kind,
// every header field, the keys with their segments and, for a keyed file,
// its dictionary entries. Returns 0, or 33 when the file does not exist, 1
// when it cannot be opened, 5 when it is neither a keyed nor an indexed
// file, 12 when its key descriptors are invalid; a dictionary that cannot
// be walked is described as far as it goes, with the error named.
int32_t describeFile(const std::string& path, std::string& out);

// The same for a file head already read: `head` holds `length` bytes from
// offset 0 (256 at least; 512 to include a descriptor extension).
int32_t describeHead(const uint8_t* head, size_t length, std::string& out);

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
