// The numbered-record write of indexed files.
//
// An indexed file holds fixed-length records numbered from 0 at 512 + n x
// L; its header counts the records in use. A write names the record by its
// number in decimal digits and may append exactly one record behind the
// last. Appending reads the count from the header and writes it back one
// higher, so two writers that did so at the same moment would take the same
// number: the read-modify-write is made under the header lock region of the
// file, the one keyed files use, which every writer of this library takes.
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/record_write.h"
#include "kvfile32/write/undo_log.h"
#include "platform/file.h"

namespace kv {

namespace {

// The record number a key names: decimal digits only; no key is record 0.
uint32_t recordNumber(const uint8_t* key, int32_t keyLength) {
  uint32_t n = 0;
  for (int32_t i = 0; i < keyLength; ++i) {
    const uint8_t b = key[i];
    if (b < '0' || b > '9') raise(kErrKeyNumber);
    n = n * 10 + static_cast<uint32_t>(b - '0');
  }
  return n;
}

}  // namespace

void writeNumberedRecord(OpenFile& file, const uint8_t* record, int32_t recordLength, const uint8_t* key,
                         int32_t keyLength) {
  if (keyLength > 0 && key == nullptr) raise(kErrLength);
  // At most 8 digits (the key length is checked against the file's key of 8
  // bytes before), so the number stays far below 2^32.
  const uint32_t n = keyLength > 0 ? recordNumber(key, keyLength) : 0;
  const int32_t length = file.maxRecordLength;
  if (length <= 0) raise(kErrRecordSize);

  HeaderLockScope lock(file);
  noteTransactionChange(file);
  uint8_t header[kHeaderSize];
  if (kvp::readAt(file.fd, 0, header, sizeof header) != kHeaderSize) raise(kErrIndexedHeader);
  const uint32_t count = getBE32(header + kIdxHighestRecord);
  const uint32_t limit = getBE32(header + kIdxMaxRecords);
  if (n > count) raise(kErrEndOfFile);
  if (limit != 0 && n >= limit) raise(kErrFileFull);

  const int64_t offset = kFileHeadSize + static_cast<int64_t>(n) * length;
  // Records stay below the lock regions at 2 GiB.
  if (offset + length > kMaxFileEnd) raise(kErrFileFull);
  if (lockRecord(file, static_cast<int32_t>(offset), length) != kOkay) raise(kErrBusy);

  uint8_t* bytes = file.recordBuf2;
  std::memset(bytes, 0, static_cast<size_t>(length));
  if (recordLength > 0) std::memcpy(bytes, record, static_cast<size_t>(recordLength));
  saveBeforeDirectWrite(file, static_cast<int32_t>(offset), length);
  if (journaledWrite(file, 0, static_cast<uint64_t>(offset), bytes, static_cast<uint32_t>(length)) != length) {
    raise(kErrWrite);
  }
  if (n == count) {
    putBE32(header + kIdxHighestRecord, n + 1);
    if (journaledWrite(file, 0, 0, header, sizeof header) != kHeaderSize) raise(kErrIndexedHeader);
    std::memcpy(file.header, header, sizeof header);
    file.recordCount = static_cast<int32_t>(n + 1);
  }
  file.positionAddress = static_cast<int32_t>(n);
  unlockRecord(file);
  releaseHeldLocks(file, -1);
  lock.unlock(true);
}

}  // namespace kv
