// Key blocks, their entries and the order of stored keys.
//
// A key block (type 254) is one block of the file:
//
//   0      type 254
//   1..4   the block's own address
//   5      n, the number of entries
//   6..    n entries of entrySize (= keyLen + 5) bytes, in key order
//
// and an entry is a signed 32-bit big-endian pointer followed by a stored
// key (a length byte and keyLen key bytes). A pointer above 0 is the address
// of a lower key block; 0 or less marks a leaf entry, whose record address
// is the negated pointer. The last entry of each level of a tree is the end
// entry: length byte 255 and every key byte 255.
//
// Everything here checks what the block says before it is used: the entry
// count against what fits in the block, an index against the count, so that
// a damaged block gives an error number and never a read outside the
// block. The error number for a key block that cannot be what it claims is
// 11 ("Key header address invalid"), as the block cache reports a block of
// the wrong type or address.
#pragma once

#include <cstdint>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/thread_state.h"
#include "open_file.h"

namespace kv {

enum : int32_t {
  kKeyBlockCount = 5,     // offset of the entry count
  kKeyBlockEntries = 6,   // offset of the first entry
  kEntryPointerSize = 4,  // the pointer in front of the stored key
  kEntryOverhead = 5,     // entrySize = keyLen + kEntryOverhead
  kMaxBlockEntries = 255, // the count is one byte
  kEndKeyLength = 255,    // length byte of the end entry
  kErrDamagedKeyBlock = kErrKeyHeaderAddress,
};

// The most entries a block of `blockSize` bytes holds for entries of
// `entrySize` bytes: (blockSize - 6) / entrySize, at most 255; 0 when not
// even one fits.
int32_t keyBlockCapacity(int32_t blockSize, int32_t entrySize);

// A key block held in a cache buffer, with its entry count checked. `bytes`
// and `buffer` are valid until the next getBlock on the file (any fetch may
// reuse the buffer).
struct KeyBlock {
  BlockBuffer* buffer;
  uint8_t* bytes;
  int32_t address;
  int32_t count;
  int32_t entrySize;
};

// Fetches the key block at `address` through the file's cache (type 254)
// for the key selected in `ks`. Besides what the cache checks on a read, it
// checks what a cache hit does not: the type byte 254 and the own address,
// and that the entry count fits in the block. Raises 11 for a block that is
// none of these (a pointer to a non-key block, a damaged count), 11 also for
// an address of 0 or below, and the cache's errors.
KeyBlock fetchKeyBlock(OpenFile& file, const KeySearchArea& ks, int32_t address);

// Entry `index` of the block. Raises 11 unless 0 <= index < count: callers
// that may hold an index at or beyond the count (a saved position, a choice
// past the last entry) check first when they want another answer.
uint8_t* keyEntry(const KeyBlock& block, int32_t index);

inline int32_t entryPointer(const uint8_t* entry) { return getBE32s(entry); }
inline uint8_t* entryStoredKey(uint8_t* entry) { return entry + kEntryPointerSize; }
inline const uint8_t* entryStoredKey(const uint8_t* entry) { return entry + kEntryPointerSize; }
inline bool isEndEntry(const uint8_t* entry) { return entry[kEntryPointerSize] == kEndKeyLength; }

// The record address a leaf entry's pointer stands for (its negation,
// computed without overflow).
inline int32_t leafRecordAddress(int32_t pointer) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(pointer));
}

// Key order of two stored keys of one key number: their `keyLen` key bytes
// as unsigned bytes, the first difference deciding, then the smaller length
// byte first. The comparison covers the padding too. Returns -1, 0 or 1.
int32_t compareStoredKeys(const uint8_t* a, const uint8_t* b, int32_t keyLen);

}  // namespace kv
