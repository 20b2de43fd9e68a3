// Fetching record pieces from data blocks, direct record slots and indexed
// files.
//
// Cost: a piece in a data block is one block fetch, normally a cache hit
// without any system call; a direct record is one positioned read of
// recordBufSize bytes; an indexed record one positioned read of its length.
// A record lock, when the lock mode asks for one, adds a lock call.
#include "kvfile32/keys/record_fetch.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_compression.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/record_lock.h"
#include "platform/file.h"

namespace kv {

namespace {

constexpr int32_t kSlotMask = 0xFF;
constexpr int32_t kSlotCountOffset = 5;
constexpr int64_t kLockRegionStart = 0x80000000LL;  // record data never reaches the lock regions

// A piece in a slot of a data block.
int32_t fetchFromDataBlock(OpenFile& file, int32_t a) {
  const int32_t address = a > 0 ? a : -a;
  const int32_t slot = address & kSlotMask;
  if (slot == 0) return kErrInvalidKey;
  const int32_t blockAddress = address & ~kSlotMask;
  // Checked before the lock: the lock region of an address below the first
  // block would fall on the header lock.
  if (blockAddress < kFirstBlockOffset) raise(kErrBadAddress);
  if (a > 0) {
    const int32_t locked = lockRecord(file, a, 1);
    if (locked != kOkay) raise(locked);
  }
  BlockBuffer& block = getBlock(file, blockAddress, kExpectAny);
  const uint8_t* bytes = block.bytes;
  if (bytes[0] != kBlockTypeData || bytes[kSlotCountOffset] < slot) return kErrInvalidKey;
  // The data area as far as this block really has it.
  int32_t area = block.size - kDataAreaOffset;
  if (file.segUnit < area) area = file.segUnit;
  if (2 * slot + 2 > area) raise(kErrOffset);
  const int32_t o = getBE16s(bytes + kDataAreaOffset + 2 * slot);
  if (o == 0) return kErrInvalidKey;
  if (o < 0 || o > area) raise(kErrOffset);
  const int32_t keyLength = file.keyLength;
  // The key-area byte, the key area and the length word must lie in the
  // area before the length word can be read.
  if (o + keyLength + kRecordOverhead > area) raise(kErrOffset);
  const uint8_t* record = bytes + kDataAreaOffset + o;
  const uint16_t word = getBE16(record + kRecordKeyArea + keyLength);
  const int32_t stored = word & kPieceLengthMask;
  const int32_t n = keyLength + kRecordOverhead + stored;
  if (n > file.recordBufSize) raise(kErrRecordSize);
  if (o + n > area) raise(kErrOffset);
  file.nextPiece = 0;
  if ((word & kPieceContinues) != 0) {
    if (o + n + kNextPieceSize > area) raise(kErrOffset);
    file.nextPiece = getBE32s(record + n);
  }
  uint8_t* buf = file.recordBuf;
  if ((file.flagsB & kFlagBCompressed) != 0) {
    std::memcpy(buf, record, static_cast<size_t>(keyLength + kRecordKeyArea));
    // The expanded data must fit the record buffer behind its length word.
    int32_t room = file.recordBufSize - keyLength - kRecordOverhead;
    if (file.maxRecordLength < room) room = file.maxRecordLength;
    const int32_t expanded = decompressRecord(buf + kRecordKeyArea + keyLength, room,
                                              record + kRecordKeyArea + keyLength, stored);
    if (expanded < -1) raise(kErrDecompression);
  } else {
    std::memcpy(buf, record, static_cast<size_t>(n));
    buf[kRecordKeyArea + keyLength] = static_cast<uint8_t>(buf[kRecordKeyArea + keyLength] & 0x7F);
  }
  return kOkay;
}

// A record at its own address, in recordBufSize bytes.
int32_t fetchDirect(OpenFile& file, int32_t a) {
  const int32_t address = a > 0 ? a : -a;
  // The file head holds no records; its lock region is the header lock.
  if (address < kFirstBlockOffset) return kErrBadAddress;
  if (a > 0) {
    const int32_t locked = lockRecord(file, a, file.recordBufSize);
    if (locked != kOkay) return locked;
  }
  const uint32_t size = static_cast<uint32_t>(file.recordBufSize);
  const int64_t got = kvp::readAt(file.fd, static_cast<uint64_t>(address), file.recordBuf, size);
  if (got < 0) return kErrSeek;
  if (got != static_cast<int64_t>(size)) return kErrRead;
  if (file.recordBuf[0] == kDeletedRecord) return kErrKeyHeaderAddress;
  const uint16_t word = getBE16(file.recordBuf + kRecordKeyArea + file.keyLength);
  // Direct records have no continuation pieces, so bit 15 is damage too.
  if ((word & kPieceContinues) != 0 || file.keyLength + kRecordOverhead + word > file.recordBufSize) {
    return kErrRecordLength;
  }
  file.nextPiece = 0;
  return kOkay;
}

void writeDigits(uint8_t* out, int32_t count, uint32_t value) {
  for (int32_t i = count - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

int32_t fetchRecord(OpenFile& file, int32_t a) {
  file.nextPiece = 0;
  if (!hasRecordData(file)) {
    file.dataLength = 0;
    file.recordData = file.recordBuf;
    return kOkay;
  }
  if (a == INT32_MIN) return kErrBadAddress;
  const int32_t keyLength = file.keyLength;
  // The fixed part of a record must fit the buffer before anything is read.
  if (keyLength < 0 || keyLength + kRecordOverhead > file.recordBufSize) return kErrKeySize;
  std::memset(file.recordBuf, 0, static_cast<size_t>(file.recordBufSize));
  const int32_t fetched = hasDataBlocks(file) ? fetchFromDataBlock(file, a) : fetchDirect(file, a);
  if (fetched != kOkay) return fetched;
  if ((file.recordBuf[0] & kKeyAreaLengthMask) > keyLength) return kErrKeySize;
  const int32_t c = getBE16s(file.recordBuf + kRecordKeyArea + keyLength);
  if (c > file.maxRecordLength || c < 0 || keyLength + kRecordOverhead + c > file.recordBufSize) {
    return kErrRecordSize;
  }
  file.dataLength = c;
  file.recordData = file.recordBuf + keyLength + kRecordOverhead;
  file.currentAddress = a > 0 ? a : -a;
  return kOkay;
}

void requireRecord(OpenFile& file, int32_t a) {
  const int32_t fetched = fetchRecord(file, a);
  if (fetched != kOkay) raise(fetched);
}

void readIndexedRecord(OpenFile& file, int32_t n, int32_t flags) {
  const int32_t length = file.maxRecordLength;
  const int64_t offset = kFirstBlockOffset + static_cast<int64_t>(n) * length;
  if (n < 0 || length <= 0 || offset + length > kLockRegionStart ||
      length + kIndexedDataOffset > file.recordBufSize) {
    raise(kErrEndOfFile);
  }
  if ((flags & kReadKeepLock) != 0) {
    if (lockRecord(file, static_cast<int32_t>(offset), length) == kErrBusy) raise(kErrBusy);
  }
  file.nextPiece = 0;
  file.recordData = file.recordBuf + kIndexedDataOffset;
  if ((flags & kReadReleaseLocks) != 0) releaseHeldLocks(file, -1);
  const int64_t got = kvp::readAt(file.fd, static_cast<uint64_t>(offset), file.recordData,
                                  static_cast<uint32_t>(length));
  if (got != length) raise(kErrEndOfFile);
  file.dataLength = length;
  file.currentAddress = static_cast<int32_t>(offset);
  writeDigits(file.recordBuf + 1, kIndexedDigits, static_cast<uint32_t>(n));
}

}  // namespace kv
