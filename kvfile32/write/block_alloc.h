// Block allocation and free blocks of keyed files.
//
// Key blocks and data blocks are taken from the file's free space and given
// back to it here. The two organisations keep their free space differently:
//
// - A file with data blocks (kFlagADataBlocks) describes every block in block
//   maps. Blocks form map groups of segUnit (blockSize - 6) consecutive
//   blocks; the first block of a group is its map (type 252), whose bytes 6
//   to blockSize - 1 hold one type byte per block of the group (entry 0 is
//   the map itself). Entry values: 0 free, 128 data block with room, 129
//   data block without room, 252 map, 254 key block; any other type byte is
//   stored as given. The header's freeBlockHint names the first map that may
//   have a free entry, freeRecordHint the first map that may list a data
//   block with room (0 = begin at 512). Segment s starts with a map at
//   512 + 256 x s; when a segment reaches segmentSize, allocation moves on to
//   the next segment file, creating it.
// - A file without data blocks chains its free blocks through block bytes
//   6..9 from freeBlockHint and otherwise grows at endAddress, rounded up to
//   a multiple of 512; the space between the last record slot and that
//   boundary becomes deleted record slots at the head of the deleted-record
//   chain (freeRecordHint).
//
// Contract for every function here: the calling thread holds the
// environment's operationLock on behalf of the file and the file's header
// lock (flags bit 0x0010), so maps and hints are changed by one thread of
// one process at a time. Header fields are changed only in the header copy
// (file.header), always together with flags bit 0x0004, and reach the disk
// with the next header write. Blocks change only in cache buffers, which are
// marked dirty; the exceptions are the blocks the cache appends (written at
// once, zero-filled) and the deleted slots of the gap of a file without data
// blocks (written at once, 5 bytes each).
//
// Nothing read from the file is trusted: a map of the wrong type or with a
// wrong own address, a map entry that names a block beyond the end of the
// file, a free-block chain whose head is not a free block or whose link
// points outside the file, are refused with error numbers. No address is
// ever produced that would put a block at or beyond 0x7FFF0000 in its file,
// or in a segment number the block size does not allow.
#pragma once

#include <cstdint>

#include "kvfile32/storage/block_cache.h"
#include "open_file.h"

namespace kv {

// Map entry values (block types as the maps record them).
enum : uint8_t {
  kMapFree = 0,
  kMapDataRoom = 128,    // data block with room
  kMapDataFull = 129,    // data block below the fill limit, or with 255 slots
  kMapMap = 252,
  kMapKey = 254,
};

// Block byte 6 is entry 0 of a map; blockSize - 6 entries follow on.
enum : int32_t { kMapEntryOffset = 6 };

// Where the map entry of a block is.
struct MapPosition {
  int32_t map = 0;    // address of the map of the block's group
  int32_t entry = 0;  // entry number within it, 0..segUnit - 1
};

// The map and entry of block `block` of a file with data blocks: with k the
// block's index in its segment s, the map is at 512 + 256 x s + blockSize x
// segUnit x (k / segUnit) and the entry is k modulo segUnit. Raises 20 for
// an address that is not a block of the file's block size (or a file
// without data blocks), 28 for a segment the block size does not allow.
MapPosition mapPositionOf(const OpenFile& file, int32_t block);

// The number of entries of the map at `map` whose blocks lie wholly below
// the end the segment may reach (segmentSize, and never beyond 0x7FFF0000):
// segUnit for every map of a segment that holds whole groups, fewer for the
// last map of a segment whose limit cuts its group short. 0 when `map` is
// not a map address.
int32_t usableMapEntries(const OpenFile& file, int32_t map);

// The map that follows `map` in a scan over the existing maps of the file:
// the next group of the segment, or the first map of the next segment when
// the segment (below lastSegment) ends; 0 when `map` is the last map of the
// last segment (the next group would begin at or beyond endAddress).
int32_t nextMapAddress(const OpenFile& file, int32_t map);

// Address order of the header hints: plain address order while lastSegment
// is 0; otherwise segment number first, then the address within the
// segment. True when `a` comes before `b`.
bool addressComesBefore(const OpenFile& file, int32_t a, int32_t b);

// Returns the cache buffer of a block of type `type` (128 data, 254 key, or
// another non-zero type byte), taken from free space or appended at the end
// of the file. The block's type byte is set and, with data blocks, its map
// entry; every byte after the 5-byte block header is zero. The buffer is
// marked dirty; the caller fills it (and marks it dirty again after later
// changes, as with any block).
//
// Header fields that may change: endAddress, freeBlockHint, freeRecordHint
// (a new data block lowers it to its map), lastSegment (a new segment file);
// in a file without data blocks also freeRecordHint by the deleted slots of
// the gap. Raises 24 ("File full") when the file cannot grow (a new segment
// number would reach blockSize / 256 or 32, or a block would reach
// 0x7FFF0000), 11 for a damaged map or free-block chain, 19 when a gap slot
// cannot be written in full, 17 for type 0 or a type above 255, and the
// errors of the block cache and of segment files unchanged.
BlockBuffer& allocateBlock(OpenFile& file, int32_t type);

// Gives the block in `buffer` back: type byte 0, count byte 0, bytes 6 to
// the end zero, buffer dirty. With data blocks its map entry becomes 0
// (setMapEntry), lowering both hints to its map when they lie after it;
// without data blocks it becomes the head of the free-block chain (bytes
// 6..9 = the old freeBlockHint, freeBlockHint = its address). A block map,
// an empty buffer, and the block that already heads the free-block chain are
// refused with error 20. `buffer` may be reused by the cache once this
// returns.
void freeBlock(BlockBuffer& buffer);

// Stores the type byte `type` in the map entry of the block in `buffer`
// (files with data blocks only) and lowers the hints when the change frees
// space: 0 lowers freeBlockHint and freeRecordHint, 128 only freeRecordHint,
// each to the block's map when the hint is 0 or comes after it in address
// order (flags bit 0x0004 then set). Nothing changes when the entry already
// holds `type`. Marks the map dirty. Raises 17 for a file without data
// blocks or a type outside 0..255, 20 when the block is a map and `type` is
// not 252, 11 for a damaged map, and the block cache's errors.
void setMapEntry(BlockBuffer& buffer, int32_t type);

// setMapEntry by the block's address, for callers that no longer hold the
// block's buffer.
void setMapEntryAt(OpenFile& file, int32_t block, int32_t type);

}  // namespace kv
