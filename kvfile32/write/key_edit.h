// Editing key blocks: the entry moves that key insertion and deletion make,
// the constants that decide splits and merges, and the check of a descent
// path against the tree before anything in it is changed.
//
// Contract of every function here: the key was selected (selectKey) on the
// calling thread, which holds the environment's operationLock on behalf of
// the file and the file's header lock. Blocks are fetched through the file's
// cache as key blocks (type 254, see key_block.h); a block that is changed is
// marked dirty here. Nothing is allocated.
#pragma once

#include <cstdint>

#include "kvfile32/keys/key_block.h"
#include "kvfile32/thread_state.h"
#include "open_file.h"

namespace kv {

// The share of a split: each half of a split block keeps at least this
// many of its entries, (maxEntries + 3) / 4.
inline int32_t splitShare(int32_t maxEntries) { return (maxEntries + 3) / 4; }

// A block left with fewer entries than this after a deletion is underfull,
// maxEntries / 4. Below 4 entries per block nothing is ever underfull.
inline int32_t underflowLimit(int32_t maxEntries) { return maxEntries / 4; }

// The fewest entries per block a tree can be edited with: a split of a full
// block must leave at least one entry in each half.
enum : int32_t { kMinEditableEntries = 2 };

// The byte offset of entry `index` in a key block (no check).
inline int32_t entryOffset(int32_t index, int32_t entrySize) { return kKeyBlockEntries + index * entrySize; }

// The longest stored key: keyLen is one byte.
enum : int32_t { kMaxStoredKeySize = 256 };

// Raises 12 when the work area's key cannot be edited: blocks that hold
// fewer than kMinEditableEntries entries (a split must leave an entry in
// each half), sizes that do not agree, or a root field outside the header's
// keyRoot table. Only damaged key tables give any of these.
void requireEditableKey(const KeySearchArea& ks);

// Opens a gap at `index` (0..count) and writes the entry [pointer][key]
// there (key: keySize bytes). Raises 11 unless index lies in 0..count and
// the block has room (count below maxEntries).
void putEntry(KeyBlock& block, const KeySearchArea& ks, int32_t index, int32_t pointer, const uint8_t* key);

// Closes the gap of entry `index` (0..count - 1) and zeroes the bytes the
// last entry leaves. Raises 11 for an index outside the entries.
void removeEntry(KeyBlock& block, int32_t index);

// Whether every entry of the block is a leaf entry (pointer 0 or below) when
// `leaf`, or an inner entry (pointer above 0) otherwise. An empty block is
// of either kind.
bool entriesOfKind(const KeyBlock& block, bool leaf);

// The stored key of the end entry: length byte 255 and every key byte 255.
bool isFullEndKey(const uint8_t* storedKey, int32_t keySize);

// Fetches the blocks at `first` and `second` (different addresses) so that
// both stay in the cache: neither fetch may reuse the other's buffer. The
// results are valid until the next fetch on the file.
void fetchKeyPair(OpenFile& file, const KeySearchArea& ks, int32_t first, int32_t second, KeyBlock& a,
                  KeyBlock& b);

// Checks that the path of the work area (depth 1..16, pathBlock, pathIndex)
// describes the tree of the selected key as it is now: level 0 is the root
// named in the header copy, every inner level's chosen entry points at the
// next level's block, no block appears twice, and the last level is a leaf
// (every entry a leaf entry). The leaf's index must name an entry, or, with
// `gapAtLeaf`, may also lie just past the last entry (an insertion point).
// Raises 11 when any of this does not hold, and the cache's errors; changes
// nothing.
void checkKeyPath(OpenFile& file, const KeySearchArea& ks, bool gapAtLeaf);

}  // namespace kv
