/*
 * Edits key blocks in place in their cache buffers and checks what those edits rely on. insertKey
 * has the sizes checked first, then the path, and only then moves entries. Both entry moves update
 * the count in the caller's KeyBlock as well as in the block's bytes, so several edits can follow
 * one fetch. The path check keeps none of the blocks it reads, so a caller fetches again what it
 * changes.
 */
#include "kvfile32/write/key_edit.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_build.h"

namespace kv {

void requireEditableKey(const KeySearchArea& ks) {
  const int32_t lastRoot = kKeyRootOffset + 4 * (kMaxKeys - 1);
  // insertKey writes a new root address at this byte offset of the header copy, so it must be the
  // start of a 4-byte slot.
  if (ks.maxEntries < kMinEditableEntries || ks.keySize < 1 || ks.keySize > kMaxStoredKeySize ||
      ks.entrySize != ks.keySize + kEntryPointerSize || ks.rootField < kKeyRootOffset || ks.rootField > lastRoot ||
      (ks.rootField - kKeyRootOffset) % 4 != 0) {
    raise(kErrKeySize);
  }
}

void putEntry(KeyBlock& block, const KeySearchArea& ks, int32_t index, int32_t pointer, const uint8_t* key) {
  const int32_t count = block.count;
  const int32_t es = block.entrySize;
  // The tail moves up by one entry, so room is checked against the buffer's size as well as
  // maxEntries.
  if (index < 0 || index > count || count >= ks.maxEntries ||
      count >= keyBlockCapacity(block.buffer->size, es) || es != ks.entrySize) {
    raise(kErrDamagedKeyBlock);
  }
  uint8_t* at = block.bytes + entryOffset(index, es);
  std::memmove(at + es, at, static_cast<size_t>((count - index) * es));
  putBE32(at, static_cast<uint32_t>(pointer));
  std::memcpy(at + kEntryPointerSize, key, static_cast<size_t>(ks.keySize));
  block.count = count + 1;
  block.bytes[kKeyBlockCount] = static_cast<uint8_t>(block.count);
  markDirty(*block.buffer);
}

void removeEntry(KeyBlock& block, int32_t index) {
  const int32_t count = block.count;
  if (index < 0 || index >= count) raise(kErrDamagedKeyBlock);
  const int32_t es = block.entrySize;
  uint8_t* at = block.bytes + entryOffset(index, es);
  // Removing entry 1 of 4 moves entries 2 and 3 down and zeroes the last slot; removing entry 3
  // moves nothing.
  std::memmove(at, at + es, static_cast<size_t>((count - 1 - index) * es));
  std::memset(block.bytes + entryOffset(count - 1, es), 0, static_cast<size_t>(es));
  block.count = count - 1;
  block.bytes[kKeyBlockCount] = static_cast<uint8_t>(block.count);
  markDirty(*block.buffer);
}

bool entriesOfKind(const KeyBlock& block, bool leaf) {
  for (int32_t i = 0; i < block.count; ++i) {
    const bool isLeafEntry = entryPointer(block.bytes + entryOffset(i, block.entrySize)) <= 0;
    if (isLeafEntry != leaf) return false;
  }
  return true;
}

bool isFullEndKey(const uint8_t* storedKey, int32_t keySize) {
  for (int32_t i = 0; i < keySize; ++i) {
    if (storedKey[i] != kEndKeyLength) return false;
  }
  return true;
}

void fetchKeyPair(OpenFile& file, const KeySearchArea& ks, int32_t first, int32_t second, KeyBlock& a,
                  KeyBlock& b) {
  if (first == second) raise(kErrDamagedKeyBlock);
  b = fetchKeyBlock(file, ks, second);
  // `second` is now the most recently used buffer, so fetching `first`
  // (a hit, or a read into the least recently used buffer) leaves it alone.
  a = fetchKeyBlock(file, ks, first);
  // The second fetch could have changed what the first view points at, so its buffer must still
  // carry the address.
  if (b.buffer == a.buffer || b.buffer->address != second) raise(kErrDamagedKeyBlock);
}

void checkKeyPath(OpenFile& file, const KeySearchArea& ks, bool gapAtLeaf) {
  const int32_t depth = ks.depth;
  if (depth < 1 || depth > kMaxKeyLevels) raise(kErrDamagedKeyBlock);
  if (ks.pathBlock[0] != selectedKeyRoot(file)) raise(kErrDamagedKeyBlock);
  for (int32_t level = 0; level < depth; ++level) {
    const int32_t address = ks.pathBlock[level];
    // A block met twice would be edited as two levels at once.
    for (int32_t above = 0; above < level; ++above) {
      if (ks.pathBlock[above] == address) raise(kErrDamagedKeyBlock);
    }
    const KeyBlock block = fetchKeyBlock(file, ks, address);
    const int32_t index = ks.pathIndex[level];
    if (level + 1 < depth) {
      if (index < 0 || index >= block.count) raise(kErrDamagedKeyBlock);
      if (entryPointer(keyEntry(block, index)) != ks.pathBlock[level + 1]) raise(kErrDamagedKeyBlock);
    } else {
      // With 3 entries the last valid index is 2, or 3 for a gap; an empty leaf passes only with a
      // gap at 0.
      const int32_t last = gapAtLeaf ? block.count : block.count - 1;
      if (index < 0 || index > last) raise(kErrDamagedKeyBlock);
      if (!entriesOfKind(block, true)) raise(kErrDamagedKeyBlock);
    }
  }
}

}  // namespace kv
