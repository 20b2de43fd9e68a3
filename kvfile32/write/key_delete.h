// Deleting an entry from the tree of a key.
//
// The leaf entry that the preceding exact search reached is removed. A
// block left underfull (fewer than maxEntries / 4 entries) is merged with a
// neighbour under the same parent when the two fit in one block: the right
// neighbour first, else the left one. The merged entries end up under the
// right block's address, which keeps its parent entry and its key (an upper
// bound); the left block is given back and its parent entry removed in turn,
// which may leave the parent underfull. A block that finds no neighbour to
// merge with stays underfull, unless it is empty and has no neighbour at
// all, when it is given back. A root left with nothing but its end entry is
// given back and the tree loses a level: the end entry's pointer becomes
// the root, 0 at the leaf level, so that removing the last key of a
// one-level tree leaves the tree empty. With fewer than 8 entries per block
// a root with one entry is not underfull and stays.
//
// A merge does not copy the merged entries into the right block's buffer:
// it appends the right block's entries to the left block's buffer and then
// exchanges the identities of the two cache buffers (address, file offset,
// descriptors and the own-address field of the blocks), so the buffer that
// ends up with the left block's address is the one given back.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Deletes the leaf entry at the calling thread's search path position.
//
// Needs: the key selected (selectKey) and the path set by an exact
// searchKey on that key that reached the entry, with no change to the tree
// since. The caller holds the environment's operationLock on behalf of the
// file and the file's header lock.
//
// Changes: key blocks in the cache (marked dirty), blocks given back through
// freeBlock, the key's root address in the header copy when the root goes,
// and flags bit 0x0004. Afterwards `depth` is the level last worked on,
// and the path is valid only until the next search.
//
// Every merge and the root's end are decided, and every block they involve
// is checked, before anything changes; a failure of these checks leaves
// file, header copy and flags as they were:
// - 12: blocks of the key hold fewer than 2 entries (damaged key tables);
// - 11: a path that does not describe the tree (as for insertKey; the leaf
//   index must name an entry), or a neighbour to merge with that is not a
//   key block of the same level (or one already on the path);
// - 3: the entry at the path position is the end entry, which no deletion
//   may remove;
// - 22 ("No EOF marker found in keyed file"): the root would be left with a
//   single entry that is not the end entry (or with none), so the tree has
//   lost its end.
// Errors of the cache and of freeBlock while the tree is being changed are
// raised as they come; blocks are given back only after every entry has
// been moved, so such a failure leaves the tree whole.
void deleteKey(OpenFile& file);

}  // namespace kv
