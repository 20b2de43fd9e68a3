// The read worker: the record the step reached, piece by piece, into the
// caller's buffer.
//
// Cost: one fetch per piece (the first one is the step's); no allocation.
// The size query with a null buffer fetches every piece without copying.
#include "kvfile32/keys/record_read.h"

#include <climits>
#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/keys/position.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/keys/unlocked_try.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/views/view_read.h"

namespace kv {

namespace {

// The lock on a record's first piece, taken for the reading of its further
// pieces and given back at the end of the read, also when a fetch fails.
class PieceLock {
 public:
  explicit PieceLock(OpenFile& file) : file_(file) {}
  ~PieceLock() { release(); }
  void hold(int32_t address) { address_ = address; }
  void release() {
    if (address_ != 0) releaseHeldLocks(file_, address_);
    address_ = 0;
  }
  PieceLock(const PieceLock&) = delete;
  PieceLock& operator=(const PieceLock&) = delete;

 private:
  OpenFile& file_;
  int32_t address_ = 0;
};

// Follows the chain of pieces. A chain that runs in a circle (a damaged
// record) is noticed, by Brent's method, within twice its length, and is
// refused with error 27 rather than followed for ever.
class PieceChain {
 public:
  explicit PieceChain(int32_t first) : tortoise_(first) {}
  // Fetches the piece that nextPiece names, without locking it.
  void next(OpenFile& file) {
    const int32_t address = file.nextPiece;
    if (address <= 0) raise(kErrBadAddress);
    if (address == tortoise_) raise(kErrRecordLength);
    if (++steps_ == power_) {
      tortoise_ = address;
      steps_ = 0;
      if (power_ < (INT32_MAX >> 1)) power_ <<= 1;
    }
    requireRecord(file, -address);
  }

 private:
  int32_t tortoise_;
  int32_t power_ = 1;
  int32_t steps_ = 0;
};

// Copies the key area: from the record, or from the position key when the
// file keeps no records. Bytes the source does not have are zero.
void copyKeyArea(const OpenFile& file, uint8_t* out, int32_t count) {
  const uint8_t* source = file.recordBuf + kRecordKeyArea;
  int32_t available = file.recordBufSize - kRecordKeyArea;
  if (!hasRecordData(file)) {
    source = file.positionKey + 1;
    available = file.keyBufSize - 1;
  }
  if (available < 0) available = 0;
  const int32_t n = count < available ? count : available;
  std::memcpy(out, source, static_cast<size_t>(n));
  if (n < count) std::memset(out + n, 0, static_cast<size_t>(count - n));
}

int32_t recordSize(OpenFile& file, PieceChain& chain) {
  int64_t total = static_cast<int64_t>(file.keyLength) + file.dataLength;
  while (file.nextPiece != 0) {
    chain.next(file);
    total += file.dataLength;
    if (total > INT32_MAX) raise(kErrRecordLength);
  }
  return static_cast<int32_t>(total);
}

}  // namespace

int32_t readRecord(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset, int32_t address) {
  if (file.view != 0) return readView(file, buffer, size, flags, offset);
  if ((flags & kReadKeepLock) != 0) file.flags |= kFileLockAsked;
  if (offset < 0 || (isIndexedFile(file) && offset != 0)) raise(kErrRecordOffset);
  if (buffer != nullptr && size < 0) raise(kErrLength);
  const int32_t mode = flags & kReadModeMask;
  const bool step = mode == kReadCurrent || mode == kReadNext || mode == kReadPrevious;
  // Checked here once rather than by each run of the worker.
  if (!step && (isIndexedFile(file) || address == 0 || !hasRecordData(file))) raise(kErrFunctionCode);
  return runWithUnlockedFirstTry(file, TryKind::Read,
                                 [&] { return readWorker(file, buffer, size, flags, offset, address); });
}

int32_t readWorker(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset, int32_t address) {
  if (isIndexedFile(file)) {
    indexedStep(file, flags);
  } else {
    readStep(file, flags, address);
  }
  if ((flags & kReadKeepLock) != 0) keepRecordLock(file);

  PieceLock pieceLock(file);
  if (file.nextPiece != 0 && !isLockHeld(file, file.positionAddress)) {
    if (file.lockedAddress != file.positionAddress) {
      const int32_t locked = lockRecord(file, file.positionAddress, file.recordBufSize);
      if (locked != kOkay) raise(locked);
    }
    keepRecordLock(file);
    pieceLock.hold(file.positionAddress);
  }
  PieceChain chain(file.positionAddress);

  if (buffer == nullptr) return recordSize(file, chain);

  int32_t remaining = size;
  int32_t copied = 0;
  bool truncated = false;
  if (file.keyLength > 0) {
    int32_t k = file.keyLength;
    if (size < k) {
      k = size;
      truncated = true;
    }
    copyKeyArea(file, buffer, k);
    remaining -= k;
    copied = k;
  }
  int64_t skip = offset;
  for (;;) {
    const int32_t length = file.dataLength;
    if (skip >= length) {
      skip -= length;  // the whole piece lies before the offset
    } else {
      const int32_t start = static_cast<int32_t>(skip);
      const int32_t left = length - start;
      skip = 0;
      // Data follows, and a buffer that is already full cannot take it.
      if (remaining == 0) {
        truncated = true;
        break;
      }
      const int32_t n = left < remaining ? left : remaining;
      std::memcpy(buffer + copied, file.recordData + start, static_cast<size_t>(n));
      copied += n;
      remaining -= n;
      if (n < left) {
        truncated = true;
        break;
      }
    }
    // With the buffer full the remaining pieces are not fetched; that there
    // are some is reported below.
    if (file.nextPiece == 0 || remaining == 0) break;
    chain.next(file);
  }
  pieceLock.release();
  return truncated || file.nextPiece != 0 ? kReadDidNotFit : copied;
}

}  // namespace kv
