// Records in data blocks: placing, rewriting and removing them.
//
// A data block's area (block bytes 6 onwards, segUnit bytes) begins with
// the free count F and the slot words; the records are packed at its end,
// from s = F + 2n + 2 up to segUnit. Placing puts a record directly below
// s; rewriting and removing move the records below the changed one (those
// between s and it) up or down by the difference and adjust their slot
// words, so the records stay packed and every free byte is in the middle.
//
// Every count, slot word and length word is checked against the area
// before anything is moved: a block whose numbers do not add up gives
// error 9 and is left as it was.
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_compression.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/record_store.h"

namespace kv {

namespace {

enum : int32_t {
  kSlotCountOffset = 5,   // block byte of the slot count
  kMaxSlots = 255,
  kSlotWordSize = 2,
  kFreeCountSize = 2,     // area offsets 0..1
  kMaxCandidates = 8,     // blocks the map scan tries before it gives up
  kRecordLockLength = 1,  // a data-block record is locked on one byte
};

// A data block held in a cache buffer, with its counts checked.
struct DataBlock {
  BlockBuffer* buffer;
  uint8_t* area;  // block byte 6
  int32_t address;
  int32_t count;  // n, the highest slot in use
  int32_t free;   // F
  int32_t size;   // segUnit
};

DataBlock viewDataBlock(const OpenFile& file, BlockBuffer& buffer) {
  DataBlock d;
  d.buffer = &buffer;
  d.area = buffer.bytes + kDataAreaOffset;
  d.address = buffer.address;
  d.count = buffer.bytes[kSlotCountOffset];
  d.free = getBE16(d.area);
  d.size = file.segUnit;
  const int32_t table = kFreeCountSize + kSlotWordSize * d.count;
  if (table > d.size || d.free > d.size - table) raise(kErrOffset);
  return d;
}

int32_t recordAreaStart(const DataBlock& d) { return d.free + kFreeCountSize + kSlotWordSize * d.count; }
int32_t slotWord(const DataBlock& d, int32_t slot) { return getBE16(d.area + kSlotWordSize * slot); }
void setSlotWord(DataBlock& d, int32_t slot, int32_t value) {
  putBE16(d.area + kSlotWordSize * slot, static_cast<uint16_t>(value));
}

// Stores n and F back into the block and marks it dirty.
void storeCounts(DataBlock& d) {
  d.buffer->bytes[kSlotCountOffset] = static_cast<uint8_t>(d.count);
  putBE16(d.area, static_cast<uint16_t>(d.free));
  markDirty(*d.buffer);
}

// The area offset of the record in `slot`: the slot must be in use and its
// word must name a place inside the record area. Raises 9 otherwise.
int32_t liveRecordOffset(const DataBlock& d, int32_t slot) {
  if (slot < 1 || slot > d.count) raise(kErrOffset);
  const int32_t o = slotWord(d, slot);
  if (o == 0 || (o & 0x8000) != 0 || o > d.size || o < recordAreaStart(d)) raise(kErrOffset);
  return o;
}

// The stored size of the record at area offset `o`, from its length word:
// key-area byte, key area, length word, the stored data and, for a record
// that continues, the next piece's address. Raises 9 when it does not lie
// inside the area.
int32_t storedSizeAt(const OpenFile& file, const DataBlock& d, int32_t o) {
  const int32_t head = kRecordOverhead + file.keyLength;
  if (o + head > d.size) raise(kErrOffset);
  const uint16_t word = getBE16(d.area + o + kRecordKeyArea + file.keyLength);
  int32_t size = head + (word & kPieceLengthMask);
  if ((word & kPieceContinues) != 0) size += kNextPieceSize;
  if (o + size > d.size) raise(kErrOffset);
  return size;
}

// A record image in the form it is stored in: the key-area byte and key
// area from the image, then the length word and data, or the compressed
// form with its own length word.
struct StoredForm {
  const uint8_t* head;  // 1 + keyLength bytes
  const uint8_t* body;  // the length word and the stored data
  int32_t bodyLength;
  int32_t size;         // the stored size without a next piece's address
};

StoredForm storedForm(OpenFile& file, const uint8_t* image) {
  const int32_t dataLength = checkedImageDataLength(file, image);
  const uint8_t* word = image + kRecordKeyArea + file.keyLength;
  StoredForm f;
  f.head = image;
  if ((file.flagsB & kFlagBCompressed) != 0) {
    // recordBuf3 is the scratch space of compression; the image is never there.
    const int32_t stored = compressRecord(file.recordBuf3, file.recordBufSize, word);
    // The stored form may be one byte longer than the data: a length the
    // word's 15 bits cannot carry cannot be stored.
    if (stored > kPieceLengthMask) raise(kErrRecordSize);
    f.body = file.recordBuf3;
    f.bodyLength = 2 + stored;
  } else {
    f.body = word;
    f.bodyLength = 2 + dataLength;
  }
  f.size = kRecordKeyArea + file.keyLength + f.bodyLength;
  return f;
}

// The room a record takes in a block: its stored form and, when it
// continues (nextPiece), the 4-byte address of the next piece.
int32_t roomNeeded(const OpenFile& file, const StoredForm& f) {
  return f.size + (file.nextPiece != 0 ? kNextPieceSize : 0);
}

// Writes the stored form at area offset `o`, linked to nextPiece.
void putRecord(const OpenFile& file, DataBlock& d, int32_t o, const StoredForm& f) {
  uint8_t* p = d.area + o;
  const int32_t head = kRecordKeyArea + file.keyLength;
  std::memmove(p, f.head, static_cast<size_t>(head));
  std::memmove(p + head, f.body, static_cast<size_t>(f.bodyLength));
  if (file.nextPiece != 0) {
    p[head] |= 0x80;
    putBE32(p + head + f.bodyLength, static_cast<uint32_t>(file.nextPiece));
  } else {
    p[head] &= 0x7F;
  }
  markDirty(*d.buffer);
}

// Closes the gap of `size` bytes that the record at area offset `o` leaves
// (or opens one, for a negative size): the records between the start of
// the record area and `o` move up by `size`, and their slot words with
// them. `except` is a slot whose word is set by the caller.
void shiftRecordsBelow(DataBlock& d, int32_t o, int32_t size, int32_t except) {
  const int32_t s = recordAreaStart(d);
  std::memmove(d.area + s + size, d.area + s, static_cast<size_t>(o - s));
  std::memset(d.area + s, 0, static_cast<size_t>(size));
  for (int32_t e = 1; e <= d.count; ++e) {
    if (e == except) continue;
    const int32_t w = slotWord(d, e);
    if (w > 0 && w < o) setSlotWord(d, e, w + size);
  }
}

bool blockHasRoom(const OpenFile& file, const DataBlock& d) {
  return d.count < kMaxSlots && d.free >= file.fillLimit;
}

// A block the record fits in: below 255 slots, with room for the record
// and a new slot word.
bool recordFits(const DataBlock& d, int32_t need) { return d.count < kMaxSlots && d.free >= need + kSlotWordSize; }

int32_t headerField(const OpenFile& file, int32_t offset) { return getBE32s(file.header + offset); }

// The map scan of placement: from the map at freeRecordHint, the blocks
// the maps mark as having room, at most 8 tried. Returns the block's
// buffer, or null when none was found.
BlockBuffer* scanMapsForRoom(OpenFile& file, int32_t need) {
  int32_t map = headerField(file, kHdrFreeRecordHint);
  // A hint that names no map is no help; the scan starts at the beginning.
  if (map == 0 || usableMapEntries(file, map) == 0) map = kFirstBlockOffset;
  int32_t failures = 0;
  bool tried = false;
  for (;;) {
    const int32_t entries = usableMapEntries(file, map);
    int32_t e = 0;
    while (e < entries) {
      // The candidate's fetch may reuse the map's buffer: look the map up
      // again for every entry that is examined.
      const uint8_t* entry = getBlock(file, map, kBlockTypeMap).bytes + kMapEntryOffset;
      while (e < entries && entry[e] != kMapDataRoom) ++e;
      if (e >= entries) break;
      const int32_t block = map + e * file.blockSize;
      ++e;
      if (block == file.dataBlockHint) {
        // Placement looked at it already. It still has room for smaller
        // records, so the hint must not move past this map.
        tried = true;
        continue;
      }
      BlockBuffer& candidate = getBlock(file, block, kBlockTypeData);
      if (recordFits(viewDataBlock(file, candidate), need)) return &candidate;
      tried = true;
      if (++failures >= kMaxCandidates) return nullptr;
    }
    const int32_t next = nextMapAddress(file, map);
    if (next == 0) return nullptr;
    if (!tried) {
      putBE32(file.header + kHdrFreeRecordHint, static_cast<uint32_t>(next));
      file.flags |= kFileHeaderChanged;
    }
    map = next;
  }
}

// Places a record whose stored form is `f` in a block with room.
int32_t place(OpenFile& file, const StoredForm& f, NewRecordLock lock) {
  const int32_t need = roomNeeded(file, f);
  // Even an empty block must take it, with its slot word.
  if (need + kSlotWordSize > file.segUnit - kFreeCountSize) raise(kErrRecordSize);

  BlockBuffer* chosen = nullptr;
  if (file.dataBlockHint != 0) {
    BlockBuffer& hinted = getBlock(file, file.dataBlockHint, kExpectAny);
    if (hinted.bytes[0] == kBlockTypeData) {
      const DataBlock d = viewDataBlock(file, hinted);
      if (blockHasRoom(file, d) && recordFits(d, need)) chosen = &hinted;
    }
  }
  if (chosen == nullptr) chosen = scanMapsForRoom(file, need);
  if (chosen == nullptr) {
    chosen = &allocateBlock(file, kBlockTypeData);
    putBE16(chosen->bytes + kDataAreaOffset, static_cast<uint16_t>(file.segUnit - kFreeCountSize));
    markDirty(*chosen);
  }

  DataBlock d = viewDataBlock(file, *chosen);
  int32_t slot = 0;
  for (int32_t i = 1; i <= d.count && slot == 0; ++i) {
    if (slotWord(d, i) == 0) slot = i;
  }
  if (slot == 0) {
    slot = ++d.count;
    d.free -= kSlotWordSize;
  }
  const int32_t o = recordAreaStart(d) - need;
  setSlotWord(d, slot, o);
  putRecord(file, d, o, f);
  d.free -= need;
  storeCounts(d);

  const int32_t block = d.address;
  if (blockHasRoom(file, d)) {
    file.dataBlockHint = block;
  } else {
    file.dataBlockHint = 0;
    setMapEntryAt(file, block, kMapDataFull);
  }
  const int32_t address = block | slot;
  // The new record is nobody else's yet; a busy lock is not worth failing
  // the write for.
  if (lock == NewRecordLock::Take) {
    lockRecord(file, address, kRecordLockLength);
  } else {
    unlockRecord(file);
  }
  return address;
}

struct RecordAt {
  int32_t slot;
  int32_t block;
};

RecordAt splitAddress(int32_t address) {
  const int32_t slot = address & 0xFF;
  if (slot == 0) raise(kErrBadAddress);
  return RecordAt{slot, address & ~0xFF};
}

// Removes the record at `address` (its lock already held or not wanted).
void removeAt(OpenFile& file, int32_t address) {
  const RecordAt at = splitAddress(address);
  BlockBuffer& buffer = getBlock(file, at.block, kBlockTypeData);
  DataBlock d = viewDataBlock(file, buffer);
  const int32_t o = liveRecordOffset(d, at.slot);
  const int32_t size = storedSizeAt(file, d, o);
  const bool wasFull = d.count == kMaxSlots || d.free < file.fillLimit;

  shiftRecordsBelow(d, o, size, at.slot);
  setSlotWord(d, at.slot, 0);
  while (d.count > 0 && slotWord(d, d.count) == 0) {
    --d.count;
    d.free += kSlotWordSize;
  }
  d.free += size;
  storeCounts(d);

  if (d.count > 0) {
    if (wasFull && d.free < file.fillLimit) return;
    if (wasFull) setMapEntryAt(file, at.block, kMapDataRoom);
    file.dataBlockHint = at.block;
    return;
  }
  freeBlock(buffer);
  if (file.dataBlockHint == at.block) file.dataBlockHint = 0;
}

}  // namespace

int32_t placeInDataBlock(OpenFile& file, const uint8_t* image, NewRecordLock lock) {
  return place(file, storedForm(file, image), lock);
}

int32_t rewriteInDataBlock(OpenFile& file, int32_t address, const uint8_t* image, NewRecordLock lock) {
  if (lockRecord(file, address, kRecordLockLength) != kOkay) raise(kErrBusy);
  const RecordAt at = splitAddress(address);
  const StoredForm f = storedForm(file, image);
  const int32_t newSize = roomNeeded(file, f);
  if (newSize + kSlotWordSize > file.segUnit - kFreeCountSize) raise(kErrRecordSize);

  BlockBuffer& buffer = getBlock(file, at.block, kBlockTypeData);
  DataBlock d = viewDataBlock(file, buffer);
  const int32_t o = liveRecordOffset(d, at.slot);
  const int32_t oldSize = storedSizeAt(file, d, o);
  const bool wasFull = d.free < file.fillLimit;
  const int32_t delta = newSize - oldSize;

  if (delta > d.free) {
    // No room here: the record moves. It is placed first and removed
    // second, so that a failure to place it (a full file) leaves it where
    // it was. Its own block cannot take it, so placement looks elsewhere.
    const int32_t moved = place(file, f, lock);
    removeAt(file, address);
    return moved;
  }
  if (delta == 0) {
    putRecord(file, d, o, f);
    return address;
  }
  const int32_t start = recordAreaStart(d);
  shiftRecordsBelow(d, o, oldSize, at.slot);
  const int32_t placed = start + oldSize - newSize;
  setSlotWord(d, at.slot, placed);
  putRecord(file, d, placed, f);
  d.free -= delta;
  storeCounts(d);

  if (d.count < kMaxSlots) {
    if (d.free < file.fillLimit) {
      if (!wasFull) setMapEntryAt(file, at.block, kMapDataFull);
      if (file.dataBlockHint == at.block) file.dataBlockHint = 0;
    } else {
      if (wasFull) setMapEntryAt(file, at.block, kMapDataRoom);
      file.dataBlockHint = at.block;
    }
  }
  return address;
}

void removeFromDataBlock(OpenFile& file, int32_t address) {
  if (lockRecord(file, address, kRecordLockLength) != kOkay) raise(kErrBusy);
  removeAt(file, address);
}

}  // namespace kv
