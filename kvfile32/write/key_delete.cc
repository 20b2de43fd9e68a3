// Key deletion with merges and root collapse.
//
// As the insertion does, a deletion first decides everything while only
// reading: for each level from the leaf up, which entry goes, whether the
// block is left underfull, which neighbour it merges with, and whether the
// root goes. The decisions depend only on entry counts, and a level's
// changes touch nothing that a higher level's decision reads, so the plan
// made from the blocks as they are is exactly what the changes do. Only
// when the whole plan stands does anything change.
#include "kvfile32/write/key_delete.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/key_edit.h"

namespace kv {

namespace {

enum class LevelAction {
  kNone,        // the block keeps its remaining entries
  kMergeRight,  // the block merges with its right neighbour (partner)
  kMergeLeft,   // the block merges with its left neighbour (partner)
  kFreeEmpty,   // the block is empty and has no neighbour: it goes
  kCollapse,    // the root keeps only its end entry: its pointer (partner) becomes the root
};

struct LevelStep {
  int32_t level = 0;
  int32_t block = 0;
  int32_t index = 0;  // the entry removed from the block
  LevelAction action = LevelAction::kNone;
  int32_t partner = 0;
  int32_t depthAfter = 0;  // the work area's depth when the deletion ends here
};

struct DeletePlan {
  LevelStep steps[kMaxKeyLevels];
  int32_t count = 0;
};

bool usedByPlan(const KeySearchArea& ks, const DeletePlan& plan, int32_t address) {
  for (int32_t level = 0; level < ks.depth; ++level) {
    if (ks.pathBlock[level] == address) return true;
  }
  for (int32_t k = 0; k < plan.count; ++k) {
    if (plan.steps[k].partner == address) return true;
  }
  return false;
}

// The entry count of the neighbour at `address` that a block of the given
// level would merge with. It must be a key block of that level that has no
// other part in the deletion.
int32_t neighbourCount(OpenFile& file, const KeySearchArea& ks, const DeletePlan& plan, int32_t address,
                       bool leafLevel) {
  if (address <= 0 || usedByPlan(ks, plan, address)) raise(kErrDamagedKeyBlock);
  const KeyBlock block = fetchKeyBlock(file, ks, address);
  if (!entriesOfKind(block, leafLevel)) raise(kErrDamagedKeyBlock);
  return block.count;
}

DeletePlan planDeletion(OpenFile& file, const KeySearchArea& ks) {
  checkKeyPath(file, ks, false);
  const int32_t depth = ks.depth;
  const int32_t m = ks.maxEntries;
  const int32_t limit = underflowLimit(m);
  DeletePlan plan;
  {
    const KeyBlock leaf = fetchKeyBlock(file, ks, ks.pathBlock[depth - 1]);
    if (isFullEndKey(entryStoredKey(keyEntry(leaf, ks.pathIndex[depth - 1])), ks.keySize)) raise(kErrInvalidKey);
  }

  int32_t level = depth - 1;
  int32_t index = ks.pathIndex[level];
  for (;;) {
    const bool leafLevel = level == depth - 1;
    LevelStep& step = plan.steps[plan.count++];
    step.level = level;
    step.block = ks.pathBlock[level];
    step.index = index;
    step.depthAfter = level;
    const KeyBlock block = fetchKeyBlock(file, ks, step.block);
    if (index < 0 || index >= block.count) raise(kErrDamagedKeyBlock);
    const int32_t remaining = block.count - 1;
    if (remaining >= limit) return plan;
    if (!entriesOfKind(block, leafLevel)) raise(kErrDamagedKeyBlock);

    if (level == 0) {
      // The root may stay underfull, but never without its end entry: the
      // last entry of the rightmost block of each level.
      if (remaining == 0) raise(kErrNoEofMarker);
      if (remaining == 1) {
        const uint8_t* last = keyEntry(block, index == 0 ? 1 : 0);
        if (!isEndEntry(last)) raise(kErrNoEofMarker);
        const int32_t below = entryPointer(last);
        // At the leaf level the end entry points at no record; above it, at
        // the rightmost block of the level below.
        if (leafLevel ? below != 0 : below <= 0) raise(kErrNoEofMarker);
        step.action = LevelAction::kCollapse;
        step.partner = below;
      }
      return plan;
    }

    const int32_t parentLevel = level - 1;
    step.depthAfter = parentLevel;
    const KeyBlock parent = fetchKeyBlock(file, ks, ks.pathBlock[parentLevel]);
    const int32_t j = ks.pathIndex[parentLevel];
    const int32_t parentCount = parent.count;
    const int32_t rightAddress = j + 1 < parentCount ? entryPointer(keyEntry(parent, j + 1)) : 0;
    const int32_t leftAddress = j > 0 ? entryPointer(keyEntry(parent, j - 1)) : 0;

    if (j + 1 < parentCount && remaining + neighbourCount(file, ks, plan, rightAddress, leafLevel) <= m) {
      step.action = LevelAction::kMergeRight;
      step.partner = rightAddress;
      index = j;
    } else if (j == 0) {
      if (remaining > 0) return plan;  // no left neighbour: the block stays underfull
      step.action = LevelAction::kFreeEmpty;
      index = j;
    } else {
      if (remaining + neighbourCount(file, ks, plan, leftAddress, leafLevel) > m) return plan;
      step.action = LevelAction::kMergeLeft;
      step.partner = leftAddress;
      index = j - 1;
    }
    level = parentLevel;
  }
}

// Appends the entries of `right` to those of `left` in left's buffer, then
// exchanges the identities of the two buffers, so the merged entries are the
// block at right's address and the buffer now named by left's address is
// the one to give back.
void mergeBlocks(OpenFile& file, const KeySearchArea& ks, int32_t leftAddress, int32_t rightAddress) {
  KeyBlock left;
  KeyBlock right;
  fetchKeyPair(file, ks, leftAddress, rightAddress, left, right);
  const int32_t es = ks.entrySize;
  const int32_t total = left.count + right.count;
  if (total > ks.maxEntries || total > keyBlockCapacity(left.buffer->size, es)) raise(kErrDamagedKeyBlock);
  std::memcpy(left.bytes + entryOffset(left.count, es), right.bytes + kKeyBlockEntries,
              static_cast<size_t>(right.count * es));
  left.bytes[kKeyBlockCount] = static_cast<uint8_t>(total);

  exchangeBlockIdentities(*left.buffer, *right.buffer);
}

}  // namespace

void deleteKey(OpenFile& file) {
  KeySearchArea& ks = requireThreadState().keySearch;
  requireEditableKey(ks);
  const DeletePlan plan = planDeletion(file, ks);
  file.flags |= kFileHeaderChanged;

  // Blocks are given back only after the tree is whole again, in the order
  // the levels release them.
  int32_t released[kMaxKeyLevels];
  int32_t releasedCount = 0;
  for (int32_t k = 0; k < plan.count; ++k) {
    const LevelStep& step = plan.steps[k];
    KeyBlock block = fetchKeyBlock(file, ks, step.block);
    removeEntry(block, step.index);
    switch (step.action) {
      case LevelAction::kNone:
        break;
      case LevelAction::kMergeRight:
        mergeBlocks(file, ks, step.block, step.partner);
        released[releasedCount++] = step.block;
        break;
      case LevelAction::kMergeLeft:
        mergeBlocks(file, ks, step.partner, step.block);
        released[releasedCount++] = step.partner;
        // The parent's entry to delete next is the one for the left block.
        ks.pathIndex[step.level - 1] = plan.steps[k + 1].index;
        break;
      case LevelAction::kFreeEmpty:
        released[releasedCount++] = step.block;
        break;
      case LevelAction::kCollapse:
        putBE32(file.header + ks.rootField, static_cast<uint32_t>(step.partner));
        // Marked again: a write-back while the lower levels were merged may
        // have written the header (and cleared the mark) before this change.
        file.flags |= kFileHeaderChanged;
        released[releasedCount++] = step.block;
        break;
    }
  }
  ks.depth = plan.steps[plan.count - 1].depthAfter;
  for (int32_t k = 0; k < releasedCount; ++k) freeBlock(getBlock(file, released[k], kBlockTypeKey));
}

}  // namespace kv
