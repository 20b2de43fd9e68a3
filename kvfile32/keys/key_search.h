// Searching and stepping the tree of a key.
//
// Every key is a balanced tree of key blocks (key_block.h), at most 16
// levels deep, whose root address is the key's entry in the header's
// keyRoot table. A search descends from the root to the first leaf entry
// that is not below the key sought and leaves its path (block and index of
// every level) in the calling thread's key search work area, where the step,
// and the writer's insertion and deletion, take it up.
//
// Contract: the key was selected with selectKey on the calling thread; the
// caller holds the operationLock of the file's environment (under the header
// lock, or in the unlocked first try whose result is thrown away when the
// header moved). The functions write the search result fields of the file
// (foundAddress, foundBlock, foundIndex, foundKey, foundKeyNumber) and, for
// the step, workKey. Blocks are read through the file's cache; nothing is
// allocated.
//
// A damaged tree gives error 11 and never a read outside a block or a
// search without end: a block that is not a key block or has more entries
// than fit, a descent that would need a 17th level, an inner level met
// where a leaf is due or the other way round, an inner block with nothing
// after the key sought and no next entry above it. The cache's own errors
// (10, 11, 20, 28 and others) pass through.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

enum : int32_t {
  kSearchExact = 0,  // mode 0
  kSearchFirst = 1,  // mode 1: also climbs on files with kFlagACounterCheck
};

// Descends the tree of the selected key to the first entry that is not below
// `key` (keySize bytes, a stored key). Returns 0 when that entry equals the
// key, 3 otherwise (also for an empty tree, where the search result fields
// become 0 and foundKey's length byte 0).
//
// When a leaf holds nothing at or above the key, keys with a suffix (every
// alternate key, and key 0 with duplicate primary keys) climb to the next
// entry of a level above and go on down from there, so that the search ends
// at the first real entry above the key; with kFlagACounterCheck they do so
// only in mode 1. Other keys end past the last entry of that leaf, with foundKey
// all zero bytes and foundAddress 0. An empty leaf (they can remain in trees
// whose blocks hold fewer than four entries) is such a leaf. An inner block
// with nothing at or above the key is always climbed over, whatever the key:
// its last entry equals the key above it in a sound tree, so only damage gets
// there, and ending the search at an inner level would hand the step and
// the writer a path that stops above the leaves.
int32_t searchKey(OpenFile& file, const uint8_t* key, int32_t mode);

// searchKey in mode 1 that also reports 0 when the entry reached carries the
// value sought followed by a suffix: key's length byte plus 4 equals the
// entry's, and key's value bytes start the entry's key bytes. So a search
// for an alternate key value stops at the first record with that value,
// whatever its address. Keys without a suffix get searchKey's result.
int32_t prefixSearch(OpenFile& file, const uint8_t* key);

// Moves from the file's position (positionKey) by `step` entries in key
// order (-1, 0 or +1): searches positionKey again (a length byte of 255
// means "before that key"), then walks to the neighbouring entry, climbing
// and descending to the next or previous leaf as needed. A position whose
// key has gone steps to the first key above it for +1 and 0, to the greatest
// key below it for -1. Returns 0 with the search result fields on the entry
// reached, or 4 at either end of the key (the end entry sets the result
// fields except foundKey; leaving the tree sets none). Empty leaves are
// skipped. Raises 11 when the entry reached is not strictly above the
// position's key for +1 (below it for -1; for 0 equal to it when the search
// found it, else above it), or when the step meets a leaf twice or a block
// below itself: a damaged tree gives an error, never reads without end.
int32_t stepKey(OpenFile& file, int32_t step);

}  // namespace kv
