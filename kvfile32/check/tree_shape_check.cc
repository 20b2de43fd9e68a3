// The key tree checker: a depth-first walk with a stack of at most 16
// levels, each holding its block's address, the next entry to descend
// through and the bound its subtree must keep. Blocks are fetched again
// when the walk comes back to them (normally a cache hit), since any fetch
// may reuse another block's buffer.
#include "kvfile32/check/tree_shape_check.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/key_edit.h"

namespace kv {

namespace {

struct Level {
  int32_t address;
  int32_t next;      // the next entry to descend through
  bool rightmost;    // the block is the last of its level
  bool bounded;      // `bound` holds the smallest inner key on the way down
  bool lowered;      // `lower` holds the inner key before the one leading here
  uint8_t bound[kMaxStoredKeySize];
  uint8_t lower[kMaxStoredKeySize];
};

class TreeWalk {
 public:
  TreeWalk(OpenFile& file, const KeySearchArea& ks, KeyTreeVisitor visit, void* context)
      : file_(file), ks_(ks), visit_(visit), context_(context) {
    keyLen_ = ks.keySize - 1;
    allowEmptyLeaves_ = underflowLimit(ks.maxEntries) == 0;
    // Searches of keys with a suffix climb to the next subtree when a leaf
    // has nothing left at or above the key (with flags A bit 6 only in the
    // mode readers and writers do not use): a key inserted there lies below
    // the inner key in front of its block, and a split there can put a
    // separator below the one before it. Other trees keep both orders.
    climbs_ = selectedKeyHasSuffix(file) && (file.flagsA & kFlagACounterCheck) == 0;
    blockLimit_ = fileBlockLimit();
  }

  KeyTreeReport run() {
    if (ks_.keySize < 1 || ks_.keySize > kMaxStoredKeySize) {
      fail(KeyTreeFault::kUnreadable, kErrKeySize, 0, 0, 0);
      return report_;
    }
    const int32_t root = selectedKeyRoot(file_);
    if (root == 0) return report_;
    int32_t top = 0;
    if (!enter(0, root, true, nullptr, nullptr, top)) return report_;
    while (top > 0) {
      Level& level = stack_[top - 1];
      const int32_t depth = top - 1;
      KeyBlock block;
      if (!fetch(level.address, depth, block)) return report_;
      if (level.next >= block.count) {
        --top;
        continue;
      }
      const int32_t i = level.next++;
      const uint8_t* entry = keyEntry(block, i);
      const uint8_t* key = entryStoredKey(entry);
      uint8_t bound[kMaxStoredKeySize];
      const uint8_t* smaller = key;
      if (level.bounded && compareStoredKeys(level.bound, key, keyLen_) < 0) smaller = level.bound;
      std::memcpy(bound, smaller, static_cast<size_t>(ks_.keySize));
      // The key in front of this entry bounds the subtree from below (in a
      // sound tree it is above the lower bound of the block itself).
      uint8_t lower[kMaxStoredKeySize];
      const uint8_t* below = nullptr;
      if (!climbs_) {
        if (i > 0) {
          std::memcpy(lower, entryStoredKey(keyEntry(block, i - 1)), static_cast<size_t>(ks_.keySize));
          below = lower;
        } else if (level.lowered) {
          std::memcpy(lower, level.lower, static_cast<size_t>(ks_.keySize));
          below = lower;
        }
      }
      if (!enter(depth + 1, entryPointer(entry), level.rightmost && i == block.count - 1, bound, below, top)) {
        return report_;
      }
    }
    report_.depth = leafDepth_ + 1;
    return report_;
  }

 private:
  // The most blocks the file can hold: a walk that visits more reaches some
  // blocks twice, and would otherwise run for as long as the pointers
  // multiply.
  int64_t fileBlockLimit() const {
    if (file_.blockSize <= 0) return 0;
    const int64_t perSegment = (kMaxFileEnd - kFirstBlockOffset) / file_.blockSize;
    const int32_t lastSegment = file_.header[kHdrLastSegment];
    if (lastSegment == 0) {
      const int64_t end = getBE32(file_.header + kHdrEndAddress);
      const int64_t blocks = (end - kFirstBlockOffset) / file_.blockSize;
      return blocks < perSegment ? blocks : perSegment;
    }
    return perSegment * (lastSegment + 1);
  }

  bool fail(KeyTreeFault fault, int32_t error, int32_t block, int32_t index, int32_t level) {
    report_.fault = fault;
    report_.error = error;
    report_.block = block;
    report_.index = index;
    report_.level = level;
    return false;
  }

  bool fetch(int32_t address, int32_t level, KeyBlock& out) {
    try {
      out = fetchKeyBlock(file_, ks_, address);
    } catch (const KvError& e) {
      return fail(KeyTreeFault::kUnreadable, e.number, address, 0, level);
    }
    return true;
  }

  // Checks the block at `address` on level `depth`; an inner block is
  // pushed onto the stack (`top` grows) for its entries to be walked.
  bool enter(int32_t depth, int32_t address, bool rightmost, const uint8_t* bound, const uint8_t* lower,
             int32_t& top) {
    if (depth >= kMaxKeyLevels) return fail(KeyTreeFault::kTooDeep, kErrDamagedKeyBlock, address, 0, depth);
    if (visit_ != nullptr) visit_(address, depth, context_);
    KeyBlock block;
    if (!fetch(address, depth, block)) return false;
    if (++report_.blocks > blockLimit_) {
      return fail(KeyTreeFault::kTooManyBlocks, kErrDamagedKeyBlock, address, 0, depth);
    }
    const int32_t count = block.count;
    if (count == 0) {
      // Only a leaf can lose its last entry, and the rightmost block of a
      // level never does: it holds the end entry.
      if (rightmost) return fail(KeyTreeFault::kEndEntry, kErrNoEofMarker, address, 0, depth);
      if (!allowEmptyLeaves_) return fail(KeyTreeFault::kEmptyBlock, kErrDamagedKeyBlock, address, 0, depth);
      return atLeafDepth(address, depth);
    }

    const bool leaf = entryPointer(keyEntry(block, 0)) <= 0;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* entry = keyEntry(block, i);
      if ((entryPointer(entry) <= 0) != leaf) {
        return fail(KeyTreeFault::kMixedLevels, kErrDamagedKeyBlock, address, i, depth);
      }
      const bool endKey = isFullEndKey(entryStoredKey(entry), ks_.keySize);
      const bool endPlace = rightmost && i == count - 1;
      if (endKey != endPlace || (endPlace && leaf && entryPointer(entry) != 0)) {
        return fail(KeyTreeFault::kEndEntry, kErrNoEofMarker, address, i, depth);
      }
    }

    // Every entry against the keys that lead to its block: not above the
    // inner key over it (nor any above that), and above the inner key before
    // it. The search relies on both. Where searches climb, only leaf keys
    // keep the first rule (an inner key there may stand above a key over
    // it, and the climb still finds every leaf key).
    const int32_t real = rightmost ? count - 1 : count;
    for (int32_t i = 0; i < real; ++i) {
      const uint8_t* key = entryStoredKey(keyEntry(block, i));
      if (bound != nullptr && (leaf || !climbs_) && compareStoredKeys(key, bound, keyLen_) > 0) {
        return fail(KeyTreeFault::kAboveBound, kErrDamagedKeyBlock, address, i, depth);
      }
      if (lower != nullptr && compareStoredKeys(key, lower, keyLen_) <= 0) {
        return fail(KeyTreeFault::kBelowBound, kErrDamagedKeyBlock, address, i, depth);
      }
      // Within an inner block keys ascend strictly (where searches do not
      // climb); leaf keys are checked across the whole level below.
      if (!leaf && !climbs_ && i > 0 &&
          compareStoredKeys(entryStoredKey(keyEntry(block, i - 1)), key, keyLen_) >= 0) {
        return fail(KeyTreeFault::kInnerOrder, kErrDamagedKeyBlock, address, i, depth);
      }
    }

    if (leaf) {
      if (!atLeafDepth(address, depth)) return false;
      const int32_t keys = rightmost ? count - 1 : count;
      for (int32_t i = 0; i < keys; ++i) {
        const uint8_t* key = entryStoredKey(keyEntry(block, i));
        if (havePrevious_ && compareStoredKeys(previous_, key, keyLen_) >= 0) {
          return fail(KeyTreeFault::kOrder, kErrDamagedKeyBlock, address, i, depth);
        }
        std::memcpy(previous_, key, static_cast<size_t>(ks_.keySize));
        havePrevious_ = true;
        ++report_.keys;
      }
      return true;
    }

    if (leafDepth_ >= 0 && depth >= leafDepth_) {
      return fail(KeyTreeFault::kMixedLevels, kErrDamagedKeyBlock, address, 0, depth);
    }
    Level& level = stack_[depth];
    level.address = address;
    level.next = 0;
    level.rightmost = rightmost;
    level.bounded = bound != nullptr;
    if (bound != nullptr) std::memcpy(level.bound, bound, static_cast<size_t>(ks_.keySize));
    level.lowered = lower != nullptr;
    if (lower != nullptr) std::memcpy(level.lower, lower, static_cast<size_t>(ks_.keySize));
    top = depth + 1;
    return true;
  }

  bool atLeafDepth(int32_t address, int32_t depth) {
    if (leafDepth_ < 0) leafDepth_ = depth;
    if (depth != leafDepth_) return fail(KeyTreeFault::kMixedLevels, kErrDamagedKeyBlock, address, 0, depth);
    return true;
  }

  OpenFile& file_;
  const KeySearchArea& ks_;
  KeyTreeVisitor visit_;
  void* context_;
  int32_t keyLen_ = 0;
  bool allowEmptyLeaves_ = false;
  bool climbs_ = false;
  int64_t blockLimit_ = 0;
  int32_t leafDepth_ = -1;
  bool havePrevious_ = false;
  uint8_t previous_[kMaxStoredKeySize] = {};
  KeyTreeReport report_;
  Level stack_[kMaxKeyLevels] = {};
};

}  // namespace

KeyTreeReport checkKeyTree(OpenFile& file, KeyTreeVisitor visit, void* context) {
  const KeySearchArea& ks = requireThreadState().keySearch;
  TreeWalk walk(file, ks, visit, context);
  return walk.run();
}

const char* keyTreeFaultText(KeyTreeFault fault) {
  switch (fault) {
    case KeyTreeFault::kNone:
      return "sound";
    case KeyTreeFault::kUnreadable:
      return "block not readable as a key block";
    case KeyTreeFault::kTooDeep:
      return "more than 16 levels";
    case KeyTreeFault::kMixedLevels:
      return "leaf and inner entries mixed, or leaves at different depths";
    case KeyTreeFault::kEmptyBlock:
      return "empty block";
    case KeyTreeFault::kOrder:
      return "leaf keys out of order";
    case KeyTreeFault::kAboveBound:
      return "key above the inner key leading to it";
    case KeyTreeFault::kBelowBound:
      return "key not above the inner key in front of the one leading to it";
    case KeyTreeFault::kInnerOrder:
      return "inner keys out of order";
    case KeyTreeFault::kEndEntry:
      return "end entry missing or out of place";
    case KeyTreeFault::kTooManyBlocks:
      return "blocks reached more than once";
  }
  return "unknown fault";
}

}  // namespace kv
