// Key insertion with splits and new roots.
//
// An insertion runs in two phases. The first reads only: it checks the
// path and the key against the tree, counts the full blocks from the leaf
// upwards (each of them splits, and a full root needs a new one) and refuses
// what cannot be done. Then it takes every block the splits need, so that a
// file that cannot grow fails before the tree is touched. The second phase
// changes the blocks, from the leaf upwards, and can then only fail on the
// cache's own errors.
#include "kvfile32/write/key_insert.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/key_edit.h"

namespace kv {

namespace {

// One block per level of a 16-level path, and one for a new root.
constexpr int32_t kMaxNewBlocks = kMaxKeyLevels + 1;

// What the read-only phase found: the lowest `splits` levels of the path
// are full, and when they are all of them the tree needs a new root.
struct InsertPlan {
  int32_t splits = 0;
  bool newRoot = false;
};

// Checks the path and that `key` belongs at its insertion point, and counts
// the levels that split.
InsertPlan planInsertion(OpenFile& file, const KeySearchArea& ks, const uint8_t* key) {
  InsertPlan plan;
  const int32_t depth = ks.depth;
  if (depth == 0) {
    // A path of no levels is the insertion point of an empty tree only: a
    // root made above an existing tree would hold the new leaf entry beside
    // the old root.
    if (selectedKeyRoot(file) != 0) raise(kErrDamagedKeyBlock);
    plan.newRoot = true;
    return plan;
  }
  checkKeyPath(file, ks, true);
  const int32_t keyLen = ks.keySize - 1;
  bool fullSoFar = true;
  for (int32_t level = depth - 1; level >= 0; --level) {
    const KeyBlock block = fetchKeyBlock(file, ks, ks.pathBlock[level]);
    const int32_t index = ks.pathIndex[level];
    if (level == depth - 1) {
      // The entry before the insertion point is below the key, the one at
      // it is not: otherwise the path was made for another key or the leaf
      // is out of order, and the entry would break the key order.
      if (index > 0 && compareStoredKeys(entryStoredKey(keyEntry(block, index - 1)), key, keyLen) >= 0) {
        raise(kErrDamagedKeyBlock);
      }
      if (index < block.count && compareStoredKeys(key, entryStoredKey(keyEntry(block, index)), keyLen) > 0) {
        raise(kErrDamagedKeyBlock);
      }
    } else if (compareStoredKeys(key, entryStoredKey(keyEntry(block, index)), keyLen) > 0) {
      // The key of an inner entry bounds every key below it.
      raise(kErrDamagedKeyBlock);
    }
    if (fullSoFar && block.count >= ks.maxEntries) {
      ++plan.splits;
    } else {
      fullSoFar = false;
    }
  }
  if (plan.splits == depth) {
    // A new root above 16 levels would need a path longer than the search
    // can hold.
    if (depth >= kMaxKeyLevels) raise(kErrFileFull);
    plan.newRoot = true;
  }
  return plan;
}

// Gives back blocks taken for an insertion that cannot go on. Failures here
// are dropped: the error that stopped the insertion is the one reported.
void giveBack(OpenFile& file, const int32_t* blocks, int32_t count) {
  for (int32_t k = count - 1; k >= 0; --k) {
    try {
      freeBlock(getBlock(file, blocks[k], kBlockTypeKey));
    } catch (const KvError&) {
    }
  }
}

// Takes `count` key blocks, in the order the splits use them (the leaf's
// new block first, a new root last); all or none.
void takeBlocks(OpenFile& file, int32_t* blocks, int32_t count) {
  int32_t taken = 0;
  try {
    for (; taken < count; ++taken) blocks[taken] = allocateBlock(file, kBlockTypeKey).address;
  } catch (const KvError& e) {
    const int32_t number = e.number;
    giveBack(file, blocks, taken);
    raise(number);
  }
}

void setRoot(OpenFile& file, const KeySearchArea& ks, int32_t address) {
  putBE32(file.header + ks.rootField, static_cast<uint32_t>(address));
  file.flags |= kFileHeaderChanged;
}

// Makes the root of a tree that grows by one level: the separator pointing
// at `left` and the end entry pointing at the old root (0 for an empty
// tree, which then gets no separator but the first key itself).
void makeRoot(OpenFile& file, const KeySearchArea& ks, int32_t address, int32_t oldRoot, int32_t pointer,
              const uint8_t* key) {
  uint8_t endKey[kMaxStoredKeySize];
  std::memset(endKey, kEndKeyLength, static_cast<size_t>(ks.keySize));
  KeyBlock root = fetchKeyBlock(file, ks, address);
  if (root.count != 0) raise(kErrDamagedKeyBlock);  // a block just taken holds nothing
  putEntry(root, ks, 0, oldRoot, endKey);
  putEntry(root, ks, 0, pointer, key);
  setRoot(file, ks, address);
}

}  // namespace

int32_t splitPoint(int32_t index, int32_t maxEntries) {
  const int32_t q = splitShare(maxEntries);
  if (index < q) return q;
  if (index > maxEntries - q) return maxEntries - q;
  return index;
}

void insertKey(OpenFile& file, const uint8_t* key, int32_t pointer) {
  KeySearchArea& ks = requireThreadState().keySearch;
  if (pointer > 0) raise(kErrBadAddress);
  requireEditableKey(ks);
  const size_t keySize = static_cast<size_t>(ks.keySize);
  const int32_t es = ks.entrySize;
  const int32_t depth = ks.depth;

  const InsertPlan plan = planInsertion(file, ks, key);
  file.flags |= kFileHeaderChanged;
  int32_t fresh[kMaxNewBlocks];
  takeBlocks(file, fresh, plan.splits + (plan.newRoot ? 1 : 0));

  if (depth == 0) {
    makeRoot(file, ks, fresh[0], 0, pointer, key);
    ks.pathBlock[0] = fresh[0];
    ks.pathIndex[0] = 0;
    ks.depth = 1;
    return;
  }

  // The entry that goes in at the current level: the new key at the leaf,
  // the separator of the split below at the levels above. The key may lie
  // in a buffer of the caller; separators come from block bytes that the
  // next split moves, so both are copied.
  uint8_t carry[kMaxStoredKeySize];
  std::memcpy(carry, key, keySize);
  int32_t carryPointer = pointer;

  // Where each level's entry went, and whether the level's block on the
  // new path is the new left block of its split.
  int32_t placedBlock[kMaxKeyLevels];
  int32_t placedIndex[kMaxKeyLevels];
  bool placedLeft[kMaxKeyLevels] = {};

  int32_t used = 0;
  int32_t top = depth - 1;  // the highest level that took an entry
  for (int32_t level = depth - 1;; --level) {
    const int32_t target = ks.pathBlock[level];
    const int32_t i = ks.pathIndex[level];
    top = level;
    if (level < depth - plan.splits) {
      KeyBlock block = fetchKeyBlock(file, ks, target);
      putEntry(block, ks, i, carryPointer, carry);
      placedBlock[level] = target;
      placedIndex[level] = i;
      break;
    }

    const int32_t leftAddress = fresh[used++];
    KeyBlock old;
    KeyBlock left;
    fetchKeyPair(file, ks, target, leftAddress, old, left);
    if (old.count < ks.maxEntries || left.count != 0) raise(kErrDamagedKeyBlock);
    const int32_t s = splitPoint(i, ks.maxEntries);
    const int32_t count = old.count;
    // The lower part moves to the new block on the left...
    std::memcpy(left.bytes + kKeyBlockEntries, old.bytes + kKeyBlockEntries, static_cast<size_t>(s * es));
    left.count = s;
    left.bytes[kKeyBlockCount] = static_cast<uint8_t>(s);
    markDirty(*left.buffer);
    // ...whose last key bounds it from above in the parent.
    uint8_t separator[kMaxStoredKeySize];
    std::memcpy(separator, entryStoredKey(left.bytes + entryOffset(s - 1, es)), keySize);
    // The old block keeps the upper part, moved to its front.
    std::memmove(old.bytes + kKeyBlockEntries, old.bytes + entryOffset(s, es), static_cast<size_t>((count - s) * es));
    std::memset(old.bytes + entryOffset(count - s, es), 0, static_cast<size_t>(s * es));
    old.count = count - s;
    old.bytes[kKeyBlockCount] = static_cast<uint8_t>(old.count);
    markDirty(*old.buffer);

    if (i < s) {
      putEntry(left, ks, i, carryPointer, carry);
      placedBlock[level] = leftAddress;
      placedIndex[level] = i;
      placedLeft[level] = true;
    } else {
      putEntry(old, ks, i - s, carryPointer, carry);
      placedBlock[level] = target;
      placedIndex[level] = i - s;
    }
    std::memcpy(carry, separator, keySize);
    carryPointer = leftAddress;
    if (level == 0) {
      top = -1;  // the root split
      break;
    }
  }

  // The path now leads to the new entry. At a level that took a separator,
  // the entry for the block below is the separator itself when that block is
  // the new left block, else the entry right after it (the split block's own
  // entry, which the separator was put in front of).
  for (int32_t level = top < 0 ? 0 : top; level < depth; ++level) {
    ks.pathBlock[level] = placedBlock[level];
    ks.pathIndex[level] = placedIndex[level] + (level + 1 < depth && !placedLeft[level + 1] ? 1 : 0);
  }
  if (top < 0) {
    // The old root kept its address (the split's old block keeps it) and is
    // still the root named in the header.
    const int32_t rootAddress = fresh[used++];
    makeRoot(file, ks, rootAddress, selectedKeyRoot(file), carryPointer, carry);
    for (int32_t level = depth; level > 0; --level) {
      ks.pathBlock[level] = ks.pathBlock[level - 1];
      ks.pathIndex[level] = ks.pathIndex[level - 1];
    }
    ks.pathBlock[0] = rootAddress;
    ks.pathIndex[0] = placedLeft[0] ? 0 : 1;
    ks.depth = depth + 1;
  }
}

}  // namespace kv
