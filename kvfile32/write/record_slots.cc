// Records in fixed-size slots (keyed files without data blocks).
//
// A slot is recordBufSize bytes at a file offset, holding a record image
// padded with zeros. Slots share the file with the key blocks: a new slot
// goes to the end of the file, on the grid of slots that starts behind the
// first block (512 + blockSize), and block allocation turns the space
// between the last slot and the next 512-byte boundary into free slots. A
// freed slot begins with 255 and the negated address of the slot freed
// before it; freeRecordHint is the head of that chain.
//
// Slots are written to the file at once, not through the block cache, and
// the header is written before the first of them in a lock period (touch),
// so that another process sees the change counter move first. Inside a
// transaction the bytes a slot write replaces are saved in the undo log
// before it is written, so that a rollback can put them back.
#include <cstdint>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_write.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/block_alloc.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/undo_log.h"
#include "platform/file.h"

namespace kv {

namespace {

enum : int32_t { kDeletedSlotHead = 5 };  // 255 and the 4-byte link

int64_t endAddressOf(const OpenFile& file) { return getBE32(file.header + kHdrEndAddress); }

// A slot of `length` bytes at `address` lies behind the file head and
// before its end.
bool slotInFile(const OpenFile& file, int64_t address, int32_t length) {
  return address >= kFirstBlockOffset && address + length <= endAddressOf(file);
}

// Writes `length` bytes at `offset` of the file, saving what they replace
// first when a transaction is open. Raises 19 when the write fails, 4 when
// it is short.
void writeSlotBytes(OpenFile& file, int32_t offset, const uint8_t* bytes, int32_t length) {
  saveBeforeDirectWrite(file, offset, length);
  const int64_t written = journaledWrite(file, 0, static_cast<uint64_t>(offset), bytes, static_cast<uint32_t>(length));
  if (written < 0) raise(kErrWrite);
  if (written != length) raise(kErrEndOfFile);
}

// Makes the change visible before a slot is written: the header goes to the
// file once per lock period (a later slot write of the period needs no header
// write of its own; a change of the header copy marks it changed again).
// Inside a transaction the undo log must hold the header as it was before
// this first write of it.
void touchBeforeSlotWrite(OpenFile& file) {
  noteTransactionChange(file);
  if (file.headerTouched != 0) return;
  file.flags |= kFileHeaderChanged;
  touchHeader(file);
}

// A slot image: byte 0 is the key-area length, never the deleted mark and
// never a continuation piece's.
void checkSlotImage(const OpenFile& file, const uint8_t* image) {
  if (image[0] > file.keyLength) raise(kErrKeySize);
  checkedImageDataLength(file, image);
}

// Takes the slot at the head of the deleted-record chain; 0 when the chain
// is empty.
int32_t takeDeletedSlot(OpenFile& file) {
  const int32_t head = getBE32s(file.header + kHdrFreeRecordHint);
  if (head == 0) return 0;
  if (!slotInFile(file, head, file.recordBufSize)) raise(kErrDeletedChain);
  uint8_t mark[kDeletedSlotHead];
  const int64_t got = kvp::readAt(file.fd, static_cast<uint64_t>(head), mark, sizeof mark);
  if (got < 0) raise(kErrRead);
  if (got != kDeletedSlotHead || mark[0] != kDeletedRecord) raise(kErrDeletedChain);
  const int32_t link = getBE32s(mark + 1);
  if (link > 0 || link == INT32_MIN) raise(kErrDeletedChain);
  putBE32(file.header + kHdrFreeRecordHint, static_cast<uint32_t>(-link));
  file.flags |= kFileHeaderChanged;
  return head;
}

// Appends a slot at the end of the file, on the slot grid behind the first
// block.
int32_t appendSlot(OpenFile& file) {
  if (file.recordCount == 0) {
    // An empty file gets its first block before its first record, so that
    // the block at 512 becomes the first key block rather than lying behind
    // the records.
    BlockBuffer& first = allocateBlock(file, kBlockTypeKey);
    freeBlock(first);
  }
  const int64_t size = file.recordBufSize;
  const int64_t base = kFirstBlockOffset + static_cast<int64_t>(file.blockSize);
  const int64_t end = endAddressOf(file);
  const int64_t slot = end <= base ? base : base + size * ((end - base + size - 1) / size);
  if (slot + size > kMaxFileEnd) raise(kErrFileFull);
  putBE32(file.header + kHdrEndAddress, static_cast<uint32_t>(slot + size));
  file.flags |= kFileHeaderChanged;
  return static_cast<int32_t>(slot);
}

}  // namespace

int32_t allocateSlot(OpenFile& file, const uint8_t* image) {
  checkSlotImage(file, image);
  int32_t slot = takeDeletedSlot(file);
  if (slot == 0) slot = appendSlot(file);
  // The slot is new to the file's records; a busy lock (a reader holding a
  // lock on a slot freed before) does not stop the write.
  lockRecord(file, slot, file.recordBufSize);
  touchBeforeSlotWrite(file);
  writeSlotBytes(file, slot, image, file.recordBufSize);
  return slot;
}

void freeSlot(OpenFile& file, int32_t address) {
  if (!slotInFile(file, address, file.recordBufSize)) raise(kErrBadAddress);
  lockRecord(file, address, kDeletedSlotHead);
  touchBeforeSlotWrite(file);
  uint8_t mark[kDeletedSlotHead];
  mark[0] = kDeletedRecord;
  const int32_t head = getBE32s(file.header + kHdrFreeRecordHint);
  putBE32(mark + 1, 0u - static_cast<uint32_t>(head));
  writeSlotBytes(file, address, mark, sizeof mark);
  putBE32(file.header + kHdrFreeRecordHint, static_cast<uint32_t>(address));
  file.flags |= kFileHeaderChanged;
}

int32_t rewriteSlot(OpenFile& file, int32_t address, const uint8_t* image) {
  if (!slotInFile(file, address, file.recordBufSize)) raise(kErrBadAddress);
  checkSlotImage(file, image);
  if (lockRecord(file, address, file.recordBufSize) != kOkay) raise(kErrBusy);
  touchBeforeSlotWrite(file);
  writeSlotBytes(file, address, image, file.recordBufSize);
  return address;
}

}  // namespace kv
