// Checking the shape of a key tree.
//
// The checker walks the whole tree of the selected key, depth first from
// the root, and reports the first fault it meets. A sound tree has:
// - at most 16 levels, every leaf at the same depth, and in every block
//   entries of one kind only (leaf entries at the leaf level, inner entries
//   above it);
// - leaf keys in strictly ascending key order across the whole leaf level;
// - every leaf key at or below the key of each inner entry on its way down
//   (an inner key bounds its subtree; it may lie above what is left there);
// - in trees whose searches never climb (keys without a suffix, and every
//   key of a file with flags A bit 6), inner keys strictly ascending within
//   their block, every inner key at or below the inner keys on its way down,
//   and every key above the inner key in front of the entry that leads to
//   its block: the binary search of each level relies on them;
// - the end entry (length byte 255, every key byte 255) as the last entry
//   of each rightmost block and nowhere else, with pointer 0 at the leaf;
// - no empty block, except leaves of trees whose blocks hold fewer than 4
//   entries: their blocks are never underfull, so a leaf can be emptied and
//   stay.
// Inner keys of trees that climb are not required to be in order among
// themselves: keys that carry a suffix are inserted at the front of the next
// subtree when their leaf has nothing left above them (see searchKey), and a
// split there can put a separator below the key in front of it; the climb
// finds such keys again.
//
// Contract: the key is selected (selectKey) on the calling thread, which
// holds the environment's operationLock on behalf of the file (and the
// header lock, so that the tree does not change meanwhile). Blocks are read
// through the file's cache; nothing is changed or allocated. The checker
// does not raise: a block that cannot be read as a key block of the key is
// reported as a fault with the error number the read raised.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

enum class KeyTreeFault : int32_t {
  kNone = 0,
  kUnreadable,    // a block could not be read as a key block (error holds the number)
  kTooDeep,       // a path longer than 16 levels
  kMixedLevels,   // leaf and inner entries in one block, or leaves at different depths
  kEmptyBlock,    // a block without entries where none may be empty
  kOrder,         // a leaf key not above the leaf key before it
  kAboveBound,    // a key above the key of an inner entry on its way down
  kBelowBound,    // trees that never climb: a key not above the inner key before its way down
  kInnerOrder,    // trees that never climb: inner keys of a block not ascending
  kEndEntry,      // the end entry missing, out of place, or pointing at a record
  kTooManyBlocks, // more blocks than the file can hold: blocks are reached twice
};

struct KeyTreeReport {
  KeyTreeFault fault = KeyTreeFault::kNone;
  int32_t error = 0;  // the error number of the fault (11, 22, or the read's), 0 when sound
  int32_t block = 0;  // where the fault is: block address, entry index, level (root 0)
  int32_t index = 0;
  int32_t level = 0;
  int32_t depth = 0;   // levels of the tree; 0 when it is empty
  int32_t blocks = 0;  // key blocks visited
  int32_t keys = 0;    // leaf entries other than the end entry
  bool ok() const { return fault == KeyTreeFault::kNone; }
};

// Called for every block the checker visits, with its level (root 0).
using KeyTreeVisitor = void (*)(int32_t address, int32_t level, void* context);

// Walks and checks the tree of the selected key; `visit`, when given, is
// told of every block reached (before its entries are checked).
KeyTreeReport checkKeyTree(OpenFile& file, KeyTreeVisitor visit = nullptr, void* context = nullptr);

// A short text naming a fault, for messages.
const char* keyTreeFaultText(KeyTreeFault fault);

}  // namespace kv
