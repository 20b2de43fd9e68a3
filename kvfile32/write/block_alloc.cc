// Block allocation and free blocks.
//
// Allocation in a file with data blocks walks the block maps forward from
// freeBlockHint: the first map with a free entry gives the block, a full map
// sends the walk to the next group, the end of the file appends a new map,
// and the end of a segment moves on to the next segment file. The walk only
// ever moves forward in address order (segment, then offset), and every
// step either advances it or appends, so it ends after at most one visit of
// each map of the file.
//
// A file without data blocks has no maps: it reuses the head of its
// free-block chain, or appends at the end of the file.
#include "kvfile32/write/block_alloc.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/open_file_facts.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"

namespace kv {

namespace {

// Every file stays below this offset: the lock regions lie from 2 GiB up,
// and block addresses have 31 bits.
constexpr int64_t kFileLimit = kMaxFileEnd;
// Blocks of a file without data blocks start at multiples of this.
constexpr int64_t kBlockAlignment = 512;
// A deleted record slot: 255, then the next deleted slot negated.
constexpr int32_t kDeletedSlotBytes = 5;
constexpr uint8_t kDeletedSlotMark = 255;
// Block byte 5: the count byte of key, data and dictionary blocks.
constexpr int32_t kBlockCountByte = 5;
// Block bytes 6..9 of a free block: the next block of the free-block chain.
constexpr int32_t kFreeLinkOffset = 6;

int32_t headerField(const OpenFile& file, int32_t offset) { return getBE32s(file.header + offset); }

void setHeaderField(OpenFile& file, int32_t offset, int32_t value) {
  putBE32(file.header + offset, static_cast<uint32_t>(value));
  file.flags |= kFileHeaderChanged;
}

int32_t lastSegment(const OpenFile& file) { return file.header[kHdrLastSegment]; }

// The end a segment file may reach: segmentSize, and never the lock area.
int64_t segmentEnd(const OpenFile& file) {
  const int64_t size = file.segmentSize;
  return size > 0 && size < kFileLimit ? size : kFileLimit;
}

// The number of bytes one map group covers.
int64_t groupBytes(const OpenFile& file) { return static_cast<int64_t>(file.blockSize) * file.segUnit; }

// Checks that the open file's values allow map arithmetic at all; raises 17
// for a file without data blocks (no maps), 20 for values no open could
// have produced.
void requireMaps(const OpenFile& file) {
  if (!hasDataBlocks(file)) raise(kErrFunctionCode);
  if (segmentLimit(file.blockSize) == 0 || file.segUnit != file.blockSize - kMapEntryOffset) raise(kErrBadAddress);
}

// A decoded block address of a file with data blocks.
struct Place {
  int32_t segment = 0;
  int64_t offset = 0;  // offset of the block in its segment file
};

// Decodes `address` exactly: the address must name the start of a block
// (no slot number in the low byte, bit 31 clear). Returns 0 or the error.
int32_t decodeBlock(const OpenFile& file, int32_t address, Place& out) {
  BlockLocation where;
  const int32_t error = locateBlock(static_cast<uint32_t>(address), file.blockSize, true, where);
  if (error != kOkay) return error;
  if (static_cast<int64_t>(static_cast<uint32_t>(address)) != where.offset + kSegmentStep * where.segment) {
    return kErrBadAddress;
  }
  out.segment = where.segment;
  out.offset = where.offset;
  return kOkay;
}

// Whether `address` is the address of a map (the first block of a group).
bool decodeMap(const OpenFile& file, int32_t address, Place& out) {
  if (!hasDataBlocks(file) || file.segUnit <= 0) return false;
  if (decodeBlock(file, address, out) != kOkay) return false;
  return (out.offset - kFirstBlockOffset) % groupBytes(file) == 0;
}

// A position in address order: segment first, then the offset within it.
uint64_t orderKey(const Place& place) {
  return (static_cast<uint64_t>(place.segment) << 32) | static_cast<uint64_t>(place.offset);
}

// Whether a hint read from the header names a map the walk can start from:
// an existing map (its segment in use, before the end of the file).
bool usableHint(const OpenFile& file, int32_t hint) {
  Place place;
  if (!decodeMap(file, hint, place) || place.segment > lastSegment(file)) return false;
  return addressComesBefore(file, hint, headerField(file, kHdrEndAddress));
}

// Lowers the hint at header offset `field` to `map` when the hint is 0 (or
// names no map, which counts as 0: begin at the first map) or comes after
// the map.
void lowerHint(OpenFile& file, int32_t field, int32_t map) {
  const int32_t hint = headerField(file, field);
  Place place;
  if (hint == 0 || !decodeMap(file, hint, place) || addressComesBefore(file, map, hint)) {
    setHeaderField(file, field, map);
  }
}

// Makes every byte after the 5-byte block header zero and sets the type.
void prepareBlock(BlockBuffer& block, int32_t type) {
  std::memset(block.bytes + kBlockHeaderSize, 0, static_cast<size_t>(block.size - kBlockHeaderSize));
  block.bytes[0] = static_cast<uint8_t>(type);
  markDirty(block);
}

// Appends a new map at `map`, which must be endAddress.
void appendMap(OpenFile& file, int32_t map) {
  BlockBuffer& block = getBlock(file, map, kExpectFresh);
  prepareBlock(block, kMapMap);
  setMapEntryAt(file, map, kMapMap);
}

// The first free entry (1 upwards) among the usable entries of the map at
// `map`, or 0 when there is none. Raises 11 when the map's own entry does
// not say it is a map: the block is not what the maps take it for.
int32_t firstFreeEntry(OpenFile& file, int32_t map) {
  const BlockBuffer& block = getBlock(file, map, kBlockTypeMap);
  const uint8_t* entries = block.bytes + kMapEntryOffset;
  if (entries[0] != kMapMap) raise(kErrKeyHeaderAddress);
  const int32_t usable = usableMapEntries(file, map);
  for (int32_t e = 1; e < usable; ++e) {
    if (entries[e] == kMapFree) return e;
  }
  return 0;
}

BlockBuffer& allocateInMaps(OpenFile& file, int32_t type) {
  requireMaps(file);
  const int32_t blockSize = file.blockSize;
  const int32_t hint = headerField(file, kHdrFreeBlockHint);
  const int32_t start = hint != 0 ? hint : kFirstBlockOffset;
  // A hint that names no existing map is of no use; the walk from the first
  // map finds everything it would have found, and repairs the hint.
  int32_t map = usableHint(file, start) ? start : kFirstBlockOffset;

  for (;;) {
    if (map == headerField(file, kHdrEndAddress)) appendMap(file, map);
    const int32_t end = headerField(file, kHdrEndAddress);
    Place place;
    const int32_t error = decodeBlock(file, map, place);
    if (error != kOkay) raise(error);

    const int32_t entry = firstFreeEntry(file, map);
    if (entry != 0) {
      const int32_t block = map + entry * blockSize;  // below segmentEnd by usableMapEntries
      // In the last segment a free entry may name a block given back
      // earlier, or the block at the end, which is appended now; a block
      // beyond the end does not exist.
      if (place.segment >= lastSegment(file) && !addressComesBefore(file, block, end) && block != end) {
        raise(kErrKeyHeaderAddress);
      }
      if (map != start) setHeaderField(file, kHdrFreeBlockHint, map);
      BlockBuffer& taken = getBlock(file, block, kExpectFresh);
      // The cache does not check the type of a block it already holds: a
      // map entry of 0 for a block in use must not hand that block out.
      if (taken.bytes[0] != kBlockTypeFree) raise(kErrKeyHeaderAddress);
      prepareBlock(taken, type);
      setMapEntryAt(file, block, type);
      // The map lookup may have reused buffers; fetch the block's again
      // (normally a hit on the buffer it is still in).
      return getBlock(file, block, kExpectAny);
    }

    // The group is full: on to the next one, or to the next segment.
    if (place.offset + groupBytes(file) + blockSize > segmentEnd(file)) {
      const int32_t next = place.segment + 1;
      if (next >= segmentLimit(blockSize)) raise(kErrFileFull);
      map = static_cast<int32_t>(firstBlockOfSegment(next));
      if (next <= lastSegment(file)) {
        // A segment whose start failed after its file was made has no
        // blocks yet, and the end still lies in the segment before it: the
        // segment begins with its first map now.
        if (next == lastSegment(file) && addressComesBefore(file, end, map)) {
          setHeaderField(file, kHdrEndAddress, map);
        }
        continue;
      }
      openSegment(file, next);  // creates it; lastSegment and segmentSize follow
      file.header[kHdrLastSegment] = static_cast<uint8_t>(next);
      setHeaderField(file, kHdrEndAddress, map);
      continue;  // the new segment begins with a new map at its end
    }
    map += static_cast<int32_t>(groupBytes(file));
    // A full group whose successor lies beyond the end: the maps claim
    // blocks the file does not have.
    if (map != end && !addressComesBefore(file, map, end)) raise(kErrKeyHeaderAddress);
  }
}

// Whether `address` can be a block of a file without data blocks whose end
// is `end`: aligned, after the file head, and wholly before the end.
bool chainAddressOk(const OpenFile& file, int32_t address, int32_t end) {
  return address >= kFirstBlockOffset && address % kBlockAlignment == 0 &&
         static_cast<int64_t>(address) + file.blockSize <= end;
}

// Turns the bytes from `from` up to `to` into deleted record slots, each
// pushed on the deleted-record chain; a remainder shorter than a slot stays
// unused.
void writeGapSlots(OpenFile& file, int64_t from, int64_t to) {
  const int32_t slotSize = file.recordBufSize;
  if (slotSize < kDeletedSlotBytes) return;  // no open gives such a size; nothing sensible to write
  for (int64_t slot = from; slot + slotSize <= to; slot += slotSize) {
    uint8_t bytes[kDeletedSlotBytes];
    bytes[0] = kDeletedSlotMark;
    putBE32(bytes + 1, 0u - static_cast<uint32_t>(headerField(file, kHdrFreeRecordHint)));
    if (journaledWrite(file, 0, static_cast<uint64_t>(slot), bytes, kDeletedSlotBytes) != kDeletedSlotBytes) {
      raise(kErrWrite);
    }
    setHeaderField(file, kHdrFreeRecordHint, static_cast<int32_t>(slot));
  }
}

BlockBuffer& allocateWithoutMaps(OpenFile& file, int32_t type) {
  if (blockSizeCode(file.blockSize) < 0) raise(kErrBadAddress);
  file.flags |= kFileHeaderChanged;
  const int32_t end = headerField(file, kHdrEndAddress);
  const int32_t head = headerField(file, kHdrFreeBlockHint);

  if (head != 0) {
    if (!chainAddressOk(file, head, end)) raise(kErrKeyHeaderAddress);
    BlockBuffer& block = getBlock(file, head, kExpectFresh);
    // The head may still carry the type of the key block it was; anything
    // else, or a link out of the file (or to itself), is no free block.
    if (block.bytes[0] != kBlockTypeFree && block.bytes[0] != kBlockTypeKey) raise(kErrKeyHeaderAddress);
    const int32_t next = getBE32s(block.bytes + kFreeLinkOffset);
    if (next != 0 && (next == head || !chainAddressOk(file, next, end))) raise(kErrKeyHeaderAddress);
    setHeaderField(file, kHdrFreeBlockHint, next);
    prepareBlock(block, type);
    return block;
  }

  if (end < 0) raise(kErrFileFull);
  if (end < kFirstBlockOffset) raise(kErrBadAddress);  // the end lies in the file head: damaged header
  const int64_t at = (static_cast<int64_t>(end) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  if (at + file.blockSize > kFileLimit) raise(kErrFileFull);
  setHeaderField(file, kHdrEndAddress, static_cast<int32_t>(at));
  writeGapSlots(file, end, at);
  BlockBuffer& block = getBlock(file, static_cast<int32_t>(at), kExpectFresh);
  prepareBlock(block, type);
  return block;
}

}  // namespace

MapPosition mapPositionOf(const OpenFile& file, int32_t block) {
  requireMaps(file);
  Place place;
  const int32_t error = decodeBlock(file, block, place);
  if (error != kOkay) raise(error);
  const int64_t index = (place.offset - kFirstBlockOffset) / file.blockSize;
  const int64_t group = index / file.segUnit;
  MapPosition position;
  position.map = static_cast<int32_t>(firstBlockOfSegment(place.segment) + group * groupBytes(file));
  position.entry = static_cast<int32_t>(index % file.segUnit);
  return position;
}

int32_t usableMapEntries(const OpenFile& file, int32_t map) {
  Place place;
  if (!decodeMap(file, map, place)) return 0;
  const int64_t fit = (segmentEnd(file) - place.offset) / file.blockSize;
  if (fit <= 0) return 0;
  return fit < file.segUnit ? static_cast<int32_t>(fit) : file.segUnit;
}

int32_t nextMapAddress(const OpenFile& file, int32_t map) {
  Place place;
  if (!decodeMap(file, map, place)) return 0;
  const int32_t last = lastSegment(file);
  if (place.segment > last) return 0;
  const bool groupFits = place.offset + groupBytes(file) + file.blockSize <= segmentEnd(file);
  if (place.segment < last) {
    if (groupFits) return map + static_cast<int32_t>(groupBytes(file));
    return place.segment + 1 < segmentLimit(file.blockSize) ? static_cast<int32_t>(firstBlockOfSegment(place.segment + 1))
                                                            : 0;
  }
  if (!groupFits) return 0;
  const int32_t next = map + static_cast<int32_t>(groupBytes(file));
  return addressComesBefore(file, next, headerField(file, kHdrEndAddress)) ? next : 0;
}

bool addressComesBefore(const OpenFile& file, int32_t a, int32_t b) {
  const uint32_t ua = static_cast<uint32_t>(a);
  const uint32_t ub = static_cast<uint32_t>(b);
  if (lastSegment(file) == 0 || !hasDataBlocks(file)) return ua < ub;
  BlockLocation pa;
  BlockLocation pb;
  // Addresses that decode to no block keep plain order among themselves.
  if (locateBlock(ua, file.blockSize, true, pa) != kOkay || locateBlock(ub, file.blockSize, true, pb) != kOkay) {
    return ua < ub;
  }
  const uint64_t ka = orderKey(Place{pa.segment, static_cast<int64_t>(ua) - kSegmentStep * pa.segment});
  const uint64_t kb = orderKey(Place{pb.segment, static_cast<int64_t>(ub) - kSegmentStep * pb.segment});
  return ka < kb;
}

BlockBuffer& allocateBlock(OpenFile& file, int32_t type) {
  if (type <= kBlockTypeFree || type > 255) raise(kErrFunctionCode);
  return hasDataBlocks(file) ? allocateInMaps(file, type) : allocateWithoutMaps(file, type);
}

void freeBlock(BlockBuffer& buffer) {
  if (buffer.owner == nullptr || buffer.address == 0 || buffer.bytes == nullptr) raise(kErrBadAddress);
  OpenFile& file = *buffer.owner;
  const int32_t address = buffer.address;
  if (buffer.size != file.blockSize || buffer.size < kFreeLinkOffset + 4) raise(kErrBadAddress);
  const bool maps = hasDataBlocks(file);
  // Maps are never given back, and a block already at the head of the
  // chain would end up linked to itself.
  if (maps) {
    if (mapPositionOf(file, address).entry == 0) raise(kErrBadAddress);
  } else if (address == headerField(file, kHdrFreeBlockHint) ||
             !chainAddressOk(file, address, headerField(file, kHdrEndAddress))) {
    raise(kErrBadAddress);
  }

  buffer.bytes[0] = kBlockTypeFree;
  buffer.bytes[kBlockCountByte] = 0;
  std::memset(buffer.bytes + kFreeLinkOffset, 0, static_cast<size_t>(buffer.size - kFreeLinkOffset));
  markDirty(buffer);
  if (maps) {
    setMapEntryAt(file, address, kMapFree);
    return;
  }
  putBE32(buffer.bytes + kFreeLinkOffset, static_cast<uint32_t>(headerField(file, kHdrFreeBlockHint)));
  setHeaderField(file, kHdrFreeBlockHint, address);
}

void setMapEntry(BlockBuffer& buffer, int32_t type) {
  if (buffer.owner == nullptr || buffer.address == 0) raise(kErrBadAddress);
  setMapEntryAt(*buffer.owner, buffer.address, type);
}

void setMapEntryAt(OpenFile& file, int32_t block, int32_t type) {
  if (type < 0 || type > 255) raise(kErrFunctionCode);
  const MapPosition position = mapPositionOf(file, block);  // raises 17 without maps
  // A map's own entry always says it is a map.
  if (position.entry == 0 && type != kMapMap) raise(kErrBadAddress);
  BlockBuffer& map = getBlock(file, position.map, kBlockTypeMap);
  uint8_t& entry = map.bytes[kMapEntryOffset + position.entry];  // entry < segUnit: inside the block
  if (entry == type) return;
  entry = static_cast<uint8_t>(type);
  if (type == kMapFree) lowerHint(file, kHdrFreeBlockHint, position.map);
  if (type == kMapFree || type == kMapDataRoom) lowerHint(file, kHdrFreeRecordHint, position.map);
  markDirty(map);
}

}  // namespace kv
