// Inserting an entry into the tree of a key.
//
// The new entry goes into the leaf at the insertion point that the
// preceding search chose. A full block on the way is split: the entries
// below the split point move to a new block that takes the place on the
// left, the old block keeps the upper part and its address (so the parent
// entry that points at it, whose key is an upper bound, stays valid), and
// the last key of the new block goes one level up as its separator. When the
// root splits, a new root holding the separator and the end entry grows the
// tree by one level; a tree grows in height only there.
//
// The split point follows the insertion index i: s = i, raised to the split
// share q = (maxEntries + 3) / 4 when i is below it and lowered to
// maxEntries - q when i is above that, so each half keeps at least q
// entries. Entries 0..s-1 move to the new block; the new entry then goes
// into the new block at i when i < s, otherwise into the old one at i - s.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Inserts the entry [pointer][key] into the tree of the selected key at the
// insertion point of the calling thread's search path. `key` holds keySize
// bytes (a stored key); `pointer` is the negated record address and must be
// 0 or below (a leaf entry).
//
// Needs: the key selected (selectKey) and the path set by searchKey for
// `key` on that key with no change to the tree since; or depth 0 with an
// empty tree (root 0), where the first insertion makes a root leaf holding
// the key and the end entry. The caller holds the environment's
// operationLock on behalf of the file and the file's header lock.
//
// Changes: key blocks in the cache (marked dirty), blocks taken through
// allocateBlock, the key's root address in the header copy when a root is
// made, and flags bit 0x0004. Afterwards the path describes the new entry at
// every level (depth one more when the tree grew); it stays valid only until
// the next change to the tree. Duplicate keys are not looked for.
//
// Everything that can be checked is checked before anything changes; a
// failure of these checks leaves file, header copy and flags as they were:
// - 20: `pointer` above 0;
// - 12: blocks of the key hold fewer than 2 entries (damaged key tables);
// - 11: a path that does not describe the tree (depth outside 0..16, depth
//   0 with a tree present, a path block that is not a key block of the key
//   or holds more entries than fit, an inner entry that does not lead to the
//   next level, an index outside its block, a leaf with inner entries), or a
//   key that does not belong at the insertion point (not above the entry
//   before it, above the entry at it, or above the key of an inner entry on
//   the path);
// - 24 ("File full"): every block on a path of 16 levels is full, so the
//   insertion would need a 17th level.
// The blocks a split needs are allocated before the tree is touched; when
// an allocation fails (24, or the allocation's and cache's errors) the
// blocks already taken are given back and the error is raised with the tree
// unchanged. Errors of the cache while the tree is being changed are raised
// as they come.
void insertKey(OpenFile& file, const uint8_t* key, int32_t pointer);

// The split point for an insertion at index `index` into a full block of
// `maxEntries` entries.
int32_t splitPoint(int32_t index, int32_t maxEntries);

}  // namespace kv
