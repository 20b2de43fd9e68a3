// Physical-order reading: the record starts of a file with data blocks in
// block and slot order, across its segment files.
//
// A file with data blocks keeps its blocks in the keyed file (segment 0)
// and, once that is full, in segment files 1, 2 and so on; endAddress, where
// the next block is appended, lies in the last of them. The walk goes
// through segment 0 from its first block to its last, then on through each
// following segment, and ends only past the last block before endAddress
// (backwards: before the first block of segment 0). Blocks that are not data
// blocks (block maps, key blocks, free blocks) are passed over, and so are
// continuation pieces: only a record's first piece is a record start.
//
// Cost: one block fetch per block visited, normally a cache hit for the
// block the position is in. Where a segment other than the last ends is
// learnt from its length, asked of the system only when a block of it is
// not in the cache or the walk moves back into it.
#include <cstdint>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/position.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"

namespace kv {

namespace {

constexpr int32_t kSlotMask = 0xFF;
constexpr int32_t kMaxSlot = 255;
constexpr int32_t kSlotCountOffset = 5;

// A block of the walk: segment and block index within the segment.
struct WalkBlock {
  int32_t segment;
  int64_t index;
};

class PhysicalWalk {
 public:
  explicit PhysicalWalk(OpenFile& file) : file_(file) {
    BlockLocation end;
    const uint32_t endAddress = getBE32(file.header + kHdrEndAddress);
    if (locateBlock(endAddress, file.blockSize, true, end) != kOkay) raise(kErrEndOfFile);
    lastSegment_ = end.segment;
    lastEnd_ = (end.offset - kFirstBlockOffset) / file.blockSize;
  }

  // The block of a position address; false when it lies before the first
  // block of segment 0 or cannot be an address at all.
  bool locate(int32_t address, WalkBlock& out) const {
    BlockLocation at;
    if (locateBlock(static_cast<uint32_t>(address) & ~static_cast<uint32_t>(kSlotMask), file_.blockSize, true, at) !=
        kOkay) {
      return false;
    }
    out.segment = at.segment;
    out.index = (at.offset - kFirstBlockOffset) / file_.blockSize;
    return true;
  }

  int32_t address(const WalkBlock& b) const {
    return static_cast<int32_t>(kFirstBlockOffset + b.index * file_.blockSize + kSegmentStep * b.segment);
  }

  // Whether block b exists; when it lies beyond the end of its segment,
  // moves it on to the first block of the next one (forward) and tells
  // again. False at the end of the last segment.
  bool settleForward(WalkBlock& b) {
    for (;;) {
      if (b.segment > lastSegment_) return false;
      if (b.segment == lastSegment_) return b.index < lastEnd_;
      if (!isCached(b) && b.index >= segmentEnd(b.segment)) {
        ++b.segment;
        b.index = 0;
        continue;
      }
      return true;
    }
  }

  // The same backwards: a block before the first of its segment moves to the
  // last block of the segment before. False before the first block of
  // segment 0.
  bool settleBackward(WalkBlock& b) {
    for (;;) {
      if (b.segment > lastSegment_) return false;
      if (b.index >= 0) {
        const int64_t end = b.segment == lastSegment_ ? lastEnd_ : segmentEnd(b.segment);
        if (b.index < end) return true;
        b.index = end - 1;
        if (b.index >= 0) return true;
      }
      if (b.segment == 0) return false;
      --b.segment;
      b.index = b.segment == lastSegment_ ? lastEnd_ - 1 : segmentEnd(b.segment) - 1;
    }
  }

 private:
  bool isCached(const WalkBlock& b) const {
    return cachedBlock(file_, address(b)) != nullptr;
  }

  // The number of whole blocks segment s (not the last) holds, from its
  // file's length.
  int64_t segmentEnd(int32_t segment) {
    if (segment == cachedSegment_) return cachedEnd_;
    if (file_.segFd[segment] == 0) {
      if (segment > file_.header[kHdrLastSegment]) raise(kErrSegmentNumber);
      openSegment(file_, segment);
    }
    const int64_t length = kvp::fileLength(file_.segFd[segment]);
    if (length < 0) raise(kErrSegmentNumber);
    cachedSegment_ = segment;
    cachedEnd_ = length < kFirstBlockOffset ? 0 : (length - kFirstBlockOffset) / file_.blockSize;
    return cachedEnd_;
  }

  OpenFile& file_;
  int32_t lastSegment_ = 0;
  int64_t lastEnd_ = 0;
  int32_t cachedSegment_ = -1;
  int64_t cachedEnd_ = 0;
};

}  // namespace

void physicalStep(OpenFile& file, int32_t step, int32_t flags) {
  if ((flags & kReadReleaseLocks) != 0) releaseHeldLocks(file, -1);
  if (step == 0) {
    if ((file.positionAddress & kSlotMask) == 0) raise(kErrInvalidKey);
    file.foundAddress = file.positionAddress;
    requireRecord(file, file.positionAddress);
    return;
  }
  if (!hasDataBlocks(file)) raise(kErrEndOfFile);
  PhysicalWalk walk(file);
  WalkBlock b;
  if (!walk.locate(file.positionAddress, b)) raise(kErrEndOfFile);
  int32_t slot = file.positionAddress & kSlotMask;
  const bool forward = step > 0;
  for (;;) {
    if (!(forward ? walk.settleForward(b) : walk.settleBackward(b))) raise(kErrEndOfFile);
    const int32_t blockAddress = walk.address(b);
    const BlockBuffer* block = &getBlock(file, blockAddress, kExpectAny);
    if (block->bytes[0] == kBlockTypeData) {
      int32_t count = block->bytes[kSlotCountOffset];
      if (count > kMaxSlot) count = kMaxSlot;
      for (int32_t s = forward ? slot + 1 : (slot - 1 < count ? slot - 1 : count); forward ? s <= count : s >= 1;
           s += forward ? 1 : -1) {
        if (kDataAreaOffset + 2 * s + 2 > block->size) break;
        if (getBE16(block->bytes + kDataAreaOffset + 2 * s) == 0) continue;
        const int32_t address = blockAddress | s;
        requireRecord(file, address);
        // Only a record's first piece becomes the position: a walk that
        // ends after continuation pieces leaves the position as it was.
        if ((file.recordBuf[0] & kContinuationPiece) == 0) {
          file.positionAddress = address;
          return;
        }
        // The fetch may have used other buffers: the block is asked for
        // again (a cache hit).
        block = &getBlock(file, blockAddress, kExpectAny);
      }
    }
    if (forward) {
      ++b.index;
      slot = 0;
    } else {
      --b.index;
      slot = kMaxSlot + 1;
    }
  }
}

}  // namespace kv
