// Block addresses of keyed files and the names of segment files.
//
// A block address is a 32-bit number. In a file without data blocks it is
// the block's offset in the file itself: blocks and record slots share the
// file, and a block starts at a multiple of 512.
// In a file with data blocks it also names a segment file: segment s, block
// index k is 512 + k x blockSize + 256 x s, with s below blockSize / 256 and
// below 32; segment 0 is the keyed file. The low byte of a block address is
// 0 in both organisations, so record addresses (block address with a slot
// number in the low byte) decode to the block that holds them.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

enum : int32_t {
  kFirstBlockOffset = 512,  // the first block of every segment file
  kSegmentStep = 256,       // address distance between the first blocks of segments
  kMaxSegmentCount = 32,    // segment files 0..31
};

// Where a block lives.
struct BlockLocation {
  int32_t segment = 0;  // 0 = the keyed file itself
  int64_t offset = 0;   // offset of the block in that file
};

// The number of segment files a block size allows: blockSize / 256, at most
// 32 (a 1 KiB file has segments 0..3, an 8 KiB file 0..31).
int32_t segmentLimit(int32_t blockSize);

// Decodes a block address. Returns 0, or the error number of a bad address:
// 20 for address 0, an address below the first block, a block size that is
// not a multiple of 1024, or, without data blocks, an address that is not a
// multiple of 512 or has bit 31 set; 28 for a segment number beyond the
// block size's limit. `out` is set only on success.
int32_t locateBlock(uint32_t address, int32_t blockSize, bool dataBlocks, BlockLocation& out);

// locateBlock for the library's inner paths: raises the error number.
BlockLocation requireBlockLocation(uint32_t address, int32_t blockSize, bool dataBlocks);

// The address of block `index` of segment `segment`: 512 + index x blockSize
// + 256 x segment. Returns 0 and sets `address`, 28 when the segment is
// beyond the block size's limit, 24 when the address would not stay below
// 2^31 (the file is full), 20 for a bad block size.
int32_t encodeBlockAddress(int32_t segment, uint32_t index, int32_t blockSize, uint32_t& address);

// Address of the first block of segment s: 512 + 256 x s.
inline uint32_t firstBlockOfSegment(int32_t segment) {
  return static_cast<uint32_t>(kFirstBlockOffset + kSegmentStep * segment);
}

// The name of segment file `segment` (1..999) of the keyed file `path`:
// the path, ".", and the number in three decimal digits ("CUST.DAT.001").
std::string segmentFileName(const std::string& path, int32_t segment);

}  // namespace kv
