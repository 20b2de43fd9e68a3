// The criteria block of a first-record read (KVK_read_FIRST): the criteria
// to store and the key to seek, as a client sends them in one block.
//
// Layout, every number 16-bit with the most significant byte first: the
// count N; N criteria, each field, offset, reserved, operator (signed
// numbers) and the value length L followed by L value bytes; then the seek
// key: its length K, its key number (signed: -1000 is physical order) and K
// key bytes.
#pragma once

#include <cstdint>

#include "kvfile32/keys/restrict.h"

namespace kv {

enum : int32_t {
  kMaxSeekKeyLength = 255,  // longest seek key of a criteria block
};

// One criterion of a criteria block; `value` points into the block.
struct Criterion {
  int32_t field;
  int32_t offset;
  int32_t reserved;
  int32_t op;
  const uint8_t* value;
  int32_t length;
};

// A criteria block as readCriteriaBlock reads it; the pointers point into
// the block.
struct CriteriaBlock {
  int32_t count;
  Criterion criteria[kRestrictSlotCount];
  int32_t seekKeyLength;
  int32_t seekKeyNumber;
  const uint8_t* seekKey;
};

// Reads the criteria block in the `length` bytes at `block`. Bytes after
// the seek key are ignored. Raises 7, having read nothing outside the
// block, for a null block, a negative length, a block that ends inside any
// of its parts, N above 50 (there are no more slots) or K above 255.
void readCriteriaBlock(const uint8_t* block, int32_t length, CriteriaBlock& out);

}  // namespace kv
