// Record storage across the three organisations: data blocks, fixed-size
// slots, and files that keep no record data.
#include "kvfile32/write/record_store.h"

#include <new>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/file_header.h"

namespace kv {

namespace {

void setRecordCount(OpenFile& file, int32_t count) {
  file.recordCount = count;
  putBE32(file.header + kHdrRecordCount, static_cast<uint32_t>(count));
  file.flags |= kFileHeaderChanged;
}

}  // namespace

int32_t checkedImageDataLength(const OpenFile& file, const uint8_t* image) {
  if ((image[0] & kKeyAreaLengthMask) > file.keyLength) raise(kErrKeySize);
  const uint16_t word = getBE16(image + kRecordKeyArea + file.keyLength);
  // Bit 15 belongs to the stored form; an image carries its plain length.
  if ((word & kPieceContinues) != 0 || word > file.maxRecordLength) raise(kErrRecordSize);
  if (kRecordOverhead + file.keyLength + word > file.recordBufSize) raise(kErrRecordSize);
  return word;
}

int32_t storeNewRecord(OpenFile& file, const uint8_t* image, bool counted, NewRecordLock lock) {
  int32_t address = 0;
  if (hasRecordData(file)) {
    address = hasDataBlocks(file) ? placeInDataBlock(file, image, lock) : allocateSlot(file, image);
  }
  if (counted) setRecordCount(file, file.recordCount + 1);
  file.flags |= kFileHeaderChanged;
  return address;
}

int32_t rewriteRecord(OpenFile& file, int32_t address, const uint8_t* image, NewRecordLock lock) {
  if (!hasRecordData(file)) return 0;
  return hasDataBlocks(file) ? rewriteInDataBlock(file, address, image, lock) : rewriteSlot(file, address, image);
}

void freeRecordData(OpenFile& file, int32_t address) {
  // A count that is already 0 belongs to a damaged header; it is not taken
  // below 0.
  setRecordCount(file, file.recordCount > 0 ? file.recordCount - 1 : 0);
  if (!hasRecordData(file)) return;
  if (hasDataBlocks(file)) {
    const int32_t first = file.nextPiece;
    removeFromDataBlock(file, address);
    freePieceChain(file, first);
  } else {
    freeSlot(file, address);
  }
  file.positionAddress = 0;
  file.foundAddress = 0;
}

void freePieceChain(OpenFile& file, int32_t first) {
  // A piece that cannot be fetched ends the walk: the record it belonged to
  // is gone already, and what cannot be read cannot be given back. The
  // failure is not the operation's, so the thread's error number stays.
  ThreadState& ts = requireThreadState();
  const int32_t reported = ts.errorNumber;
  int32_t piece = first;
  while (piece > 0) {
    int32_t result;
    try {
      result = fetchRecord(file, piece);
    } catch (const KvError&) {
      result = kErrInvalidKey;
    }
    ts.errorNumber = reported;
    if (result != kOkay || (file.recordBuf[0] & kContinuationPiece) == 0) break;
    const int32_t next = file.nextPiece;
    removeFromDataBlock(file, piece);
    piece = next;
  }
  file.nextPiece = 0;
}

void discardPieces(OpenFile& file, int32_t first) {
  ThreadState& ts = requireThreadState();
  const int32_t reported = ts.errorNumber;
  try {
    freePieceChain(file, first);
  } catch (const KvError&) {
  } catch (const std::bad_alloc&) {
  }
  ts.errorNumber = reported;
}

}  // namespace kv
