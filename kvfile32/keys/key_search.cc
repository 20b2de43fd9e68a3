#include "kvfile32/keys/key_search.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/thread_state.h"

namespace kv {

namespace {

// A search climbs, and a step moves to the next leaf, once for every empty
// leaf it passes. A sound tree has few of them; a damaged one whose
// pointers run in circles could have any number, so both are bounded.
constexpr int32_t kMaxLeafMoves = 1 << 20;
// The leaves one step remembers having passed (a sound tree passes more
// only over long runs of empty leaves, which kMaxLeafMoves still bounds).
constexpr int32_t kStepLeavesRemembered = 64;

struct Choice {
  int32_t index;  // the entry chosen; the block's count when past the last
  int32_t c;      // sign of (entry - key)
};

// Binary search of one block for the first entry not below `key`, the first
// probe at the middle entry.
Choice chooseEntry(const KeyBlock& block, const uint8_t* key, int32_t keyLen) {
  const int32_t n = block.count;
  if (n == 0) return Choice{0, -1};
  int32_t lo = 0;
  int32_t hi = n - 1;
  int32_t mid = n / 2;
  for (;;) {
    const int32_t c = compareStoredKeys(entryStoredKey(keyEntry(block, mid)), key, keyLen);
    if (c == 0) return Choice{mid, 0};
    if (c > 0) {
      hi = mid;
      if (mid == lo) return Choice{mid, c};
    } else {
      // mid can equal hi while lo is below it (the first probe of a block of
      // two entries): the first entry not below the key is then the next one.
      if (mid >= hi) return Choice{mid + 1, c};
      lo = mid + 1;
    }
    mid = lo + (hi - lo) / 2;
  }
}

void clearFound(OpenFile& file, const KeySearchArea& ks) {
  file.foundBlock = 0;
  file.foundIndex = 0;
  file.foundAddress = 0;
  file.foundKeyNumber = static_cast<uint8_t>(ks.keyNumber);
  file.foundKey[0] = 0;
}

}  // namespace

int32_t searchKey(OpenFile& file, const uint8_t* key, int32_t mode) {
  KeySearchArea& ks = keySearchArea();
  const int32_t keyLen = ks.keySize - 1;
  const bool climbing = selectedKeyHasSuffix(file) && ((file.flagsA & kFlagACounterCheck) == 0 || mode != 0);
  ks.depth = 0;
  int32_t d = selectedKeyRoot(file);
  if (d == 0) {
    clearFound(file, ks);
    return kErrInvalidKey;
  }
  int32_t climbs = 0;
  for (;;) {
    const KeyBlock block = fetchKeyBlock(file, ks, d);
    Choice choice = chooseEntry(block, key, keyLen);
    bool past = choice.index >= block.count;
    int32_t m = past ? 0 : entryPointer(keyEntry(block, choice.index));
    if (past) {
      // Nothing here is at or above the key. At a leaf that is normal (keys
      // removed since the parent's key was set); at an inner level the last
      // entry always equals the key above it, so only an empty leaf or a
      // damaged tree gets there, and climbing is the one way on.
      const bool inner = block.count > 0 && entryPointer(keyEntry(block, block.count - 1)) > 0;
      if ((climbing || inner) && ks.depth > 0) {
        if (++climbs > kMaxLeafMoves) raise(kErrDamagedKeyBlock);
        for (int32_t level = ks.depth - 1; level >= 0; --level) {
          const KeyBlock up = fetchKeyBlock(file, ks, ks.pathBlock[level]);
          const int32_t j = ks.pathIndex[level] + 1;
          if (j < up.count) {
            const uint8_t* entry = keyEntry(up, j);
            choice = Choice{j, compareStoredKeys(entryStoredKey(entry), key, keyLen)};
            m = entryPointer(entry);
            if (m <= 0) raise(kErrDamagedKeyBlock);  // a level above a leaf holds no leaf entries
            ks.depth = level;
            d = up.address;
            past = false;
            break;
          }
        }
      }
      if (past && inner) raise(kErrDamagedKeyBlock);
    }
    if (ks.depth >= kMaxKeyLevels) raise(kErrDamagedKeyBlock);
    ks.pathBlock[ks.depth] = d;
    ks.pathIndex[ks.depth] = choice.index;
    ++ks.depth;
    if (m > 0) {
      d = m;
      continue;
    }
    // The leaf. `block` is the last block fetched unless a climb found no
    // next entry, and then the choice lies past the last entry.
    file.foundBlock = d;
    file.foundIndex = choice.index;
    file.foundAddress = leafRecordAddress(m);
    file.foundKeyNumber = static_cast<uint8_t>(ks.keyNumber);
    if (past) {
      std::memset(file.foundKey, 0, static_cast<size_t>(ks.keySize));
    } else {
      std::memcpy(file.foundKey, entryStoredKey(keyEntry(block, choice.index)), static_cast<size_t>(ks.keySize));
    }
    return choice.c == 0 ? kOkay : kErrInvalidKey;
  }
}

int32_t prefixSearch(OpenFile& file, const uint8_t* key) {
  const int32_t r = searchKey(file, key, kSearchFirst);
  if (r == kOkay || !selectedKeyHasSuffix(file)) return r;
  const KeySearchArea& ks = keySearchArea();
  const int32_t n = key[0];
  const uint8_t* found = file.foundKey;
  if (found[0] == n + kKeySuffixSize && found[0] <= ks.keySize - 1 &&
      std::memcmp(found + 1, key + 1, static_cast<size_t>(n)) == 0) {
    return kOkay;
  }
  return r;
}

int32_t stepKey(OpenFile& file, int32_t step) {
  KeySearchArea& ks = keySearchArea();
  const size_t keySize = static_cast<size_t>(ks.keySize);
  std::memcpy(file.workKey, file.positionKey, keySize);
  bool before = false;
  if (file.workKey[0] == kEndKeyLength) {
    file.workKey[0] = 0;
    before = true;
  }
  int32_t s = step;
  const int32_t r = searchKey(file, file.workKey, kSearchExact);
  if (r != kOkay && s > 0) --s;
  if (r == kOkay && before) --s;
  if (ks.depth == 0) return kErrEndOfFile;
  const int32_t leaf = ks.depth - 1;
  KeyBlock block = fetchKeyBlock(file, ks, ks.pathBlock[leaf]);
  int32_t i = ks.pathIndex[leaf] + s;
  // The leaves a step passes are all different: one met again means
  // pointers that lead back, and a step that could go on for ever.
  int32_t met[kStepLeavesRemembered];
  int32_t metCount = 0;
  for (int32_t moves = 0; i < 0 || i >= block.count; ++moves) {
    if (moves >= kMaxLeafMoves) raise(kErrDamagedKeyBlock);
    for (int32_t m = 0; m < metCount; ++m) {
      if (met[m] == block.address) raise(kErrDamagedKeyBlock);
    }
    if (metCount < kStepLeavesRemembered) met[metCount++] = block.address;
    if (i >= 0) i -= block.count;
    const bool back = i < 0;
    // Up to the first level that has a neighbouring entry in the direction
    // of the step...
    int32_t level = leaf;
    int32_t pointer = 0;
    for (;;) {
      if (level == 0) return kErrEndOfFile;
      --level;
      const KeyBlock up = fetchKeyBlock(file, ks, ks.pathBlock[level]);
      const int32_t j = ks.pathIndex[level] + (back ? -1 : 1);
      if (j >= 0 && j < up.count) {
        ks.pathIndex[level] = j;
        pointer = entryPointer(keyEntry(up, j));
        break;
      }
    }
    // ...and down its nearest edge to the leaf level again.
    for (int32_t lv = level + 1; lv <= leaf; ++lv) {
      if (pointer <= 0) raise(kErrDamagedKeyBlock);  // a leaf entry above the leaf level
      for (int32_t above = 0; above < lv; ++above) {
        if (ks.pathBlock[above] == pointer) raise(kErrDamagedKeyBlock);  // a block below itself
      }
      block = fetchKeyBlock(file, ks, pointer);
      ks.pathBlock[lv] = pointer;
      if (lv < leaf) {
        if (block.count == 0) raise(kErrDamagedKeyBlock);
        const int32_t index = back ? block.count - 1 : 0;
        ks.pathIndex[lv] = index;
        pointer = entryPointer(keyEntry(block, index));
      } else {
        ks.pathIndex[lv] = back ? block.count : 0;
      }
    }
    i += ks.pathIndex[leaf];
  }
  const uint8_t* entry = keyEntry(block, i);
  const int32_t pointer = entryPointer(entry);
  if (pointer > 0) raise(kErrDamagedKeyBlock);  // an inner entry at the leaf level
  ks.pathIndex[leaf] = i;
  file.foundBlock = block.address;
  file.foundIndex = i;
  file.foundAddress = leafRecordAddress(pointer);
  file.foundKeyNumber = static_cast<uint8_t>(ks.keyNumber);
  if (isEndEntry(entry)) return kErrEndOfFile;
  // A step moves strictly in key order: forward to a key above the
  // position's, back to one below it, or (step 0) onto the position's own
  // key when it is there and else the first one above. Entries out of order
  // would otherwise let next-reads run round the same keys for ever.
  const int32_t c = compareStoredKeys(entryStoredKey(entry), file.workKey, ks.keySize - 1);
  const bool inOrder = s > 0 ? c > 0 : s < 0 ? c < 0 : (r == kOkay ? c == 0 : c > 0);
  if (!inOrder) raise(kErrDamagedKeyBlock);
  std::memcpy(file.foundKey, entryStoredKey(entry), keySize);
  return kOkay;
}

}  // namespace kv
