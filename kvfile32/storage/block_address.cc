#include "kvfile32/storage/block_address.h"

#include <cstdio>

#include "kvfile32/error.h"

namespace kv {

namespace {

bool validBlockSize(int32_t blockSize) {
  return blockSize >= 1024 && blockSize <= 128 * 1024 && blockSize % 1024 == 0;
}

}  // namespace

int32_t segmentLimit(int32_t blockSize) {
  if (!validBlockSize(blockSize)) return 0;
  const int32_t bySize = blockSize / kSegmentStep;
  return bySize < kMaxSegmentCount ? bySize : kMaxSegmentCount;
}

int32_t locateBlock(uint32_t address, int32_t blockSize, bool dataBlocks, BlockLocation& out) {
  if (!validBlockSize(blockSize)) return kErrBadAddress;
  if (address < static_cast<uint32_t>(kFirstBlockOffset)) return kErrBadAddress;  // 0 included
  if (!dataBlocks) {
    // Blocks of a file without data blocks share the address space with its
    // record slots: a new block goes to the end rounded up to 512, so a block
    // may start at any multiple of 512.
    if ((address & 0x80000000u) != 0 || address % kFirstBlockOffset != 0) return kErrBadAddress;
    out.segment = 0;
    out.offset = address;
    return kOkay;
  }
  // Bit 31 is not part of a block address and the low byte is a slot
  // number; both are cleared before the segment is taken from the remainder.
  const uint32_t size = static_cast<uint32_t>(blockSize);
  const uint32_t e = (address - kFirstBlockOffset) & 0x7FFFFF00u;
  const uint32_t r = e % size;
  const int32_t segment = static_cast<int32_t>(r / kSegmentStep);
  if (segment >= segmentLimit(blockSize)) return kErrSegmentNumber;
  out.segment = segment;
  out.offset = static_cast<int64_t>(e - r) + kFirstBlockOffset;
  return kOkay;
}

BlockLocation requireBlockLocation(uint32_t address, int32_t blockSize, bool dataBlocks) {
  BlockLocation where;
  const int32_t error = locateBlock(address, blockSize, dataBlocks, where);
  if (error != kOkay) raise(error);
  return where;
}

int32_t encodeBlockAddress(int32_t segment, uint32_t index, int32_t blockSize, uint32_t& address) {
  if (!validBlockSize(blockSize)) return kErrBadAddress;
  if (segment < 0 || segment >= segmentLimit(blockSize)) return kErrSegmentNumber;
  const uint64_t a = static_cast<uint64_t>(kFirstBlockOffset) +
                     static_cast<uint64_t>(index) * static_cast<uint64_t>(blockSize) +
                     static_cast<uint64_t>(kSegmentStep) * static_cast<uint64_t>(segment);
  if (a >= 0x80000000u) return kErrFileFull;
  address = static_cast<uint32_t>(a);
  return kOkay;
}

std::string segmentFileName(const std::string& path, int32_t segment) {
  char suffix[8];
  const int n = segment < 0 ? 0 : segment > 999 ? 999 : segment;
  std::snprintf(suffix, sizeof suffix, ".%03d", n);
  return path + suffix;
}

}  // namespace kv
