// The keyed write: from the caller's record and key to a stored record with
// every key up to date.
//
// The steps, in order (nothing in the file changes before step 11, so that
// every refusal up to there leaves the file as it was):
//   1-4  lock the header; a rewrite of the current record takes the record
//        at the position and its key-0 entry; checks of a partial write
//   5-6  the record image in recordBuf2, automatic sequence values
//   7    key 0 decides: a new record, or the one it replaces (fetched into
//        recordBuf)
//   8    a partial write lays the caller's bytes over the existing record
//   9    whether key 0 changes
//   10   unique keys: no other record may hold the new values
//   11   records that are always stored anew give their storage back
//   12   continuation pieces for the data beyond maxRecordLength
//   13   the record is stored or rewritten (it may move)
//   14   kept record lock
//   15   the position moves to the written record through key 0
//   16   every key: old entries out, new entries in
//   17   counters
//   18   record lock released unless kept; header unlocked
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/open_file_facts.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/auto_sequence.h"
#include "kvfile32/write/record_keys.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/record_write.h"
#include "kvfile32/write/undo_log.h"

namespace kv {

namespace {

enum : int32_t { kCounterSize = 4 };

int32_t dataLengthWord(const OpenFile& file, const uint8_t* image) {
  return getBE16(image + kRecordKeyArea + file.keyLength) & kPieceLengthMask;
}
uint8_t* dataOf(const OpenFile& file, uint8_t* image) { return image + kRecordOverhead + file.keyLength; }

// Steps 2-3: the current record is the target. Its key area becomes
// the key of the write (copied to `key`, `keyLength` set), its key-0 entry
// the old key 0.
void takeCurrentRecord(OpenFile& file, WriteState& ws, uint8_t* key, int32_t& keyLength) {
  if ((ws.mode & kWriteReplace) == 0) raise(kErrInvalidKey);
  ws.mode &= ~kWriteCreate;
  if (file.positionAddress == 0) raise(kErrInvalidKey);
  ws.rewriteCurrent = true;
  ws.exists = true;
  requireRecord(file, file.positionAddress);
  ws.oldAddress = file.positionAddress;

  keyLength = 0;
  if (file.keyLength > 0) {
    keyLength = file.recordBuf[0] & kKeyAreaLengthMask;
    if (keyLength > file.keyLength) keyLength = file.keyLength;
    std::memcpy(key, file.recordBuf + kRecordKeyArea, static_cast<size_t>(keyLength));
  }

  currentKey0Entry(file, ws.oldAddress, ws.oldKey0);
  if (duplicatePrimaryKeys(file)) {
    uint8_t scratch[kKeyCopySize];
    ws.oldCounterAt = keyCounterWindow(file, file.recordBuf, scratch);
    // An entry too short for a counter where the record says one is (a
    // stale position) has none to give.
    if (ws.oldCounterAt > 0 && ws.oldKey0[0] < kCounterSize) ws.oldCounterAt = -1;
  }
}

// Step 4.
void checkPartialWrite(const OpenFile& file, WriteState& ws, int32_t recordLength) {
  if (ws.offset < file.keyLength || file.maxRecordLength == 0 || (ws.mode & kWriteReplace) == 0) {
    raise(kErrRecordOffset);
  }
  ws.mode &= ~kWriteCreate;
  if (!ws.rewriteCurrent && file.keyLength == 0) raise(kErrRecordOffset);
  // A file without data blocks has no continuation pieces for bytes beyond
  // maxRecordLength: they would be lost.
  if (!hasDataBlocks(file) && static_cast<int64_t>(ws.offset) + recordLength > file.maxRecordLength) {
    raise(kErrRecordSize);
  }
}

// Step 5.
void buildImage(OpenFile& file, WriteState& ws, const uint8_t* record, int32_t recordLength, const uint8_t* key,
                int32_t keyLength) {
  uint8_t* image = file.recordBuf2;
  std::memset(image, 0, static_cast<size_t>(file.recordBufSize));
  if (keyLength > 0) {
    image[0] = static_cast<uint8_t>(keyLength);
    std::memcpy(image + kRecordKeyArea, key, static_cast<size_t>(keyLength));
  }
  if (ws.offset != 0) return;
  const int32_t d = recordLength < file.maxRecordLength ? recordLength : file.maxRecordLength;
  putBE16(image + kRecordKeyArea + file.keyLength, static_cast<uint16_t>(d));
  if (d > 0) std::memcpy(dataOf(file, image), record, static_cast<size_t>(d));
  ws.rest = record + d;
  ws.restLength = recordLength - d;
  ws.restOffset = 0;
}

// Step 7: key 0 of the image decides whether the record exists.
void findTarget(OpenFile& file, WriteState& ws) {
  const int32_t keySize = keySearchArea().keySize;
  std::memset(file.workKey, 0, static_cast<size_t>(file.keyBufSize));
  buildKey(file, file.recordBuf2, file.recordBufSize, file.workKey, 0, ws.createAllowed);
  std::memcpy(ws.newKey0, file.workKey, static_cast<size_t>(keySize));
  if (searchKey(file, file.workKey, kSearchExact) == kOkay) {
    if ((ws.mode & kWriteReplace) == 0) raise(kErrDuplicateKey);
    ws.exists = true;
    ws.oldAddress = file.foundAddress;
    uint8_t entry[kKeyCopySize];
    std::memcpy(entry, file.foundKey, static_cast<size_t>(keySize));
    fetchOldRecord(file, ws.oldAddress, entry);
  } else {
    if ((ws.mode & kWriteCreate) == 0) raise(kErrInvalidKey);
    ws.exists = false;
    ws.oldAddress = 0;
    ws.key0PathValid = true;
  }
}

// Step 8: the caller's bytes laid over the existing record from `offset`.
void mergePartial(OpenFile& file, WriteState& ws, const uint8_t* record, int32_t recordLength) {
  uint8_t* image = file.recordBuf2;
  std::memcpy(image, file.recordBuf, static_cast<size_t>(file.recordBufSize));
  uint8_t* data = dataOf(file, image);
  int32_t length = dataLengthWord(file, image);
  const int64_t reach = static_cast<int64_t>(ws.offset) + recordLength;
  const int32_t end = reach < file.maxRecordLength ? static_cast<int32_t>(reach) : file.maxRecordLength;
  if (length < end) {
    std::memset(data + length, 0, static_cast<size_t>(end - length));
    length = end;
    putBE16(image + kRecordKeyArea + file.keyLength, static_cast<uint16_t>(length));
  }
  int32_t used = 0;
  if (length > ws.offset) {
    used = length - ws.offset < recordLength ? length - ws.offset : recordLength;
    std::memcpy(data + ws.offset, record, static_cast<size_t>(used));
  }
  ws.rest = record + used;
  ws.restLength = recordLength - used;
  ws.restOffset = ws.offset > length ? ws.offset - length : 0;
}

// Step 9 (rewrite of the current record): the new key 0 as it will stand in
// the tree, and whether it differs from the old one.
void compareKey0(OpenFile& file, WriteState& ws) {
  const int32_t keySize = keySearchArea().keySize;
  if (duplicatePrimaryKeys(file)) {
    // The record keeps its counter: the new key carries the old key's.
    uint8_t built[kKeyCopySize];
    const int32_t window = keyCounterWindow(file, file.recordBuf2, built);
    if (window > 0 && ws.oldCounterAt > 0) {
      std::memcpy(built + window, ws.oldKey0 + ws.oldCounterAt, kCounterSize);
    } else if (window > 0) {
      // The old key had no counter to give (a null key before): the record
      // takes a new one.
      buildKey(file, file.recordBuf2, file.recordBufSize, built, 0, true);
      ++file.duplicateCounter;
      file.flags |= kFileHeaderChanged;
    }
    std::memcpy(ws.newKey0, built, static_cast<size_t>(keySize));
    ws.key0Changed = std::memcmp(built, ws.oldKey0, static_cast<size_t>(keySize)) != 0;
    return;
  }
  std::memset(file.workKey, 0, static_cast<size_t>(file.keyBufSize));
  buildKey(file, file.recordBuf2, file.recordBufSize, file.workKey, 0, false);
  std::memcpy(ws.newKey0, file.workKey, static_cast<size_t>(keySize));
  const uint8_t length = file.workKey[0];
  ws.key0Changed = length != ws.oldKey0[0] || std::memcmp(file.workKey + 1, ws.oldKey0 + 1, length) != 0;
}

// Step 11: a file that stores every replaced record anew (kFlagBStoreReplacedAnew).
// The old entries go before the old record's storage, while recordBuf still
// holds the old record to build them from.
void freeForStoringAnew(OpenFile& file, WriteState& ws) {
  removeOldKeys(file, ws);
  freeRecordData(file, ws.oldAddress);
  file.nextPiece = 0;
  ws.storedAnew = true;
}

// Step 13. A record placed anew is locked only when its lock may outlive
// the call (NewRecordLock): kept by mode 0x1000, or taking over a kept lock
// of the old record. Returns whether such a lock was left out.
bool storeRecord(OpenFile& file, WriteState& ws) {
  const bool keep = (ws.mode & kWriteKeepLock) != 0 || (ws.exists && isLockHeld(file, ws.oldAddress));
  const NewRecordLock lock = keep ? NewRecordLock::Take : NewRecordLock::Skip;
  if (ws.exists && !ws.storedAnew) {
    if (file.currentAddress != ws.oldAddress) {
      // The pieces used recordBuf: the old record is needed again for its
      // keys; its chain stays what step 12 made it.
      const int32_t chain = file.nextPiece;
      uint8_t entry[kKeyCopySize];
      std::memcpy(entry, ws.rewriteCurrent ? ws.oldKey0 : ws.newKey0, sizeof entry);
      fetchOldRecord(file, ws.oldAddress, entry);
      file.nextPiece = chain;
    }
    ws.newAddress = rewriteRecord(file, ws.oldAddress, file.recordBuf2, lock);
    if (ws.newAddress != ws.oldAddress && isLockHeld(file, ws.oldAddress)) {
      keepRecordLock(file);
      releaseHeldLocks(file, ws.oldAddress);
    }
    return ws.newAddress != ws.oldAddress && !keep && hasDataBlocks(file) && hasRecordData(file);
  }
  // A new record that cannot be stored (a full file) leaves no pieces that
  // belong to nothing.
  const int32_t pieces = file.nextPiece;
  try {
    ws.newAddress = storeNewRecord(file, file.recordBuf2, true, lock);
  } catch (...) {
    if (!ws.exists) discardPieces(file, pieces);
    throw;
  }
  return !keep && hasDataBlocks(file) && hasRecordData(file);
}

// Step 15.
void positionOnRecord(OpenFile& file, const WriteState& ws) {
  if ((ws.mode & kWriteKeepPosition) == 0) {
    file.currentKey = 0;
    file.positionBlock = 0;
    file.positionIndex = 0;
    file.positionAddress = ws.newAddress;
    selectKey(file, 0);
    std::memset(file.positionKey, 0, static_cast<size_t>(file.keyBufSize));
    std::memcpy(file.positionKey, ws.newKey0, static_cast<size_t>(keySearchArea().keySize));
  } else if (ws.exists && file.positionAddress == ws.oldAddress) {
    file.positionAddress = ws.newAddress;
  }
  file.foundAddress = ws.newAddress;
}

void keyedWrite(OpenFile& file, const uint8_t* record, int32_t recordLength, const uint8_t* key, int32_t keyLength,
                int32_t mode, int32_t offset) {
  HeaderLockScope lock(file);
  noteTransactionChange(file);
  selectKey(file, 0);

  WriteState ws;
  ws.mode = mode;
  ws.offset = offset;
  if (duplicatePrimaryKeys(file) && (ws.mode & kWriteReplace) != 0) keyLength = -1;
  uint8_t currentKeyArea[kKeyCopySize];
  if (keyLength == -1) {
    takeCurrentRecord(file, ws, currentKeyArea, keyLength);
    key = currentKeyArea;
  }
  if (ws.offset > 0) checkPartialWrite(file, ws, recordLength);

  buildImage(file, ws, record, recordLength, key, keyLength);
  if (ws.offset == 0) ws.explicitNumber = fillAutoSequence(file, file.recordBuf2, ws.mode, recordLength);

  ws.createAllowed = (ws.mode & kWriteCreate) != 0;
  if (!ws.rewriteCurrent) findTarget(file, ws);
  if (ws.offset > 0) {
    mergePartial(file, ws, record, recordLength);
    // Numbers are checked on the record as it will be, not on the caller's
    // bytes alone.
    ws.explicitNumber =
        fillAutoSequence(file, file.recordBuf2, ws.mode, dataLengthWord(file, file.recordBuf2));
  }
  if (ws.rewriteCurrent) compareKey0(file, ws);
  checkUniqueKeys(file, ws);
  if (!ws.exists && file.maxRecords != 0 && file.recordCount >= file.maxRecords) raise(kErrFileFull);

  // From here on the file changes.
  file.foundAddress = ws.oldAddress;
  if (ws.exists && (file.flagsB & kFlagBStoreReplacedAnew) != 0) freeForStoringAnew(file, ws);
  if (!ws.exists) file.nextPiece = 0;
  if (ws.restLength > 0) {
    writeContinuation(file, ws.rest, ws.restLength, ws.restOffset, ws.offset == 0);
  } else if (ws.offset == 0 && ws.exists && !ws.storedAnew && file.nextPiece != 0) {
    // The whole record fits in its first piece now: the old pieces go.
    freePieceChain(file, file.nextPiece);
  }
  const bool lockLeftOut = storeRecord(file, ws);
  if (inTransaction(file) || (ws.mode & kWriteKeepLock) != 0) {
    // Keeping a lock for the transaction tells the environment's other files
    // that their unlocked checks must look at their headers again; the
    // record whose lock was left out counts as kept, and as released again
    // at the end of the call (step 18), as its lock would be.
    if (lockLeftOut && file.lockedLength == 0) file.env->envGeneration.fetch_add(1);
    keepRecordLock(file);
  }
  positionOnRecord(file, ws);
  updateKeys(file, ws);
  if (!ws.exists) {
    file.flags |= kFileHeaderChanged;
    if (!ws.explicitNumber) ++file.duplicateCounter;
  }
  if ((ws.mode & kWriteKeepLock) == 0 && ws.newAddress != 0) releaseHeldLocks(file, ws.newAddress);
  if (inTransaction(file)) file.flags |= kFileChangedInTx;
  lock.unlock(false);
}

}  // namespace

void writeRecord(OpenFile& file, const uint8_t* record, int32_t recordLength, const uint8_t* key,
                 int32_t keyLength, int32_t mode, int32_t offset) {
  if (file.view != 0) raise(kErrFunctionCode);
  if (file.writable == 0) raise(kErrReadOnly);
  if ((file.flags & kFileReadOnly) != 0) raise(kErrWrite);
  file.flags |= kFileLockAsked;
  keySearchArea().depth = 0;
  if (recordLength < 0) raise(kErrRecordSize);
  // Without data blocks there are no continuation pieces; without a data
  // part there is nowhere at all to keep data.
  if (recordLength > file.maxRecordLength && (!hasDataBlocks(file) || file.maxRecordLength == 0)) {
    raise(kErrRecordSize);
  }
  if (recordLength > 0 && record == nullptr) raise(kErrLength);
  if (keyLength > file.keyLength || keyLength < -1) raise(kErrKeySize);
  if (isIndexedFile(file)) {
    if (offset != 0) raise(kErrRecordOffset);
    writeNumberedRecord(file, record, recordLength, key, keyLength);
    return;
  }
  if (offset < 0) raise(kErrRecordOffset);
  if (keyLength > 0 && key == nullptr) raise(kErrLength);
  // A record's whole length (key area and every piece) is a 32-bit number
  // for its readers. Checked before a byte of the caller's is copied, so
  // that a length no record can have fails cleanly whatever the buffer;
  // INT32_MAX itself is refused in every file, whatever its key area.
  if (static_cast<int64_t>(offset) + recordLength + file.keyLength >= INT32_MAX) {
    raise(offset > 0 ? kErrRecordOffset : kErrRecordSize);
  }
  if (file.keyBufSize > kKeyCopySize) raise(kErrKeySize);
  keyedWrite(file, record, recordLength, key, keyLength, mode & kWriteModeMask, offset);
}

}  // namespace kv
