// Removing a record: every key entry of the record goes, then its storage.
//
// The record is named by a caller's key-0 value, or is the file's current
// record. Nothing in the file changes until the record has been found and
// fetched; the entry of key 0 goes first, then those of the alternate keys
// (built from the fetched record with its address), then the record's
// storage with its continuation pieces.
#include <cstring>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/key_delete.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/record_write.h"
#include "kvfile32/write/undo_log.h"

namespace kv {

namespace {

enum : int32_t { kMaxKeyValueLength = 255 };  // a stored key's length byte

// The search key of the current record's key-0 entry, into workKey.
void currentRecordKey(OpenFile& file) {
  if (file.positionAddress == 0) raise(kErrLength);
  requireRecord(file, file.positionAddress);
  currentKey0Entry(file, file.positionAddress, file.workKey);
}

// The search key of a caller's key-0 value, into workKey: a length byte and
// the value in stored form.
void callerKey(OpenFile& file, const uint8_t* value, int32_t length) {
  const KeySearchArea& ks = keySearchArea();
  if (length > ks.keySize || length > kMaxKeyValueLength) raise(kErrLength);
  int32_t count = length;
  if (ks.fixedKeys) {
    if (length >= ks.keySize) raise(kErrLength);
    count = ks.keySize - 1;
  }
  uint8_t* key = file.workKey;
  key[0] = static_cast<uint8_t>(count);
  // A value of keySize bytes is one byte longer than any stored key: the
  // byte that has no room is never compared, and such a key matches none.
  const int32_t room = file.keyBufSize - 1;
  const int32_t copied = length < room ? length : room;
  if (copied > 0) std::memcpy(key + 1, value, static_cast<size_t>(copied));
  convertKey(file, key);
}

}  // namespace

void removeRecord(OpenFile& file, const uint8_t* key, int32_t keyLength) {
  if (file.view != 0) raise(kErrFunctionCode);
  if (file.writable == 0) raise(kErrReadOnly);
  if ((file.flags & kFileReadOnly) != 0) raise(kErrWrite);
  if (isIndexedFile(file)) raise(kErrIndexedFile);
  if (key != nullptr && keyLength < 0) raise(kErrLength);
  if (file.keyBufSize > kKeyCopySize) raise(kErrKeySize);

  file.flags |= kFileLockAsked;
  HeaderLockScope lock(file);
  noteTransactionChange(file);
  selectKey(file, 0);
  std::memset(file.workKey, 0, static_cast<size_t>(file.keyBufSize));
  if (key == nullptr) {
    currentRecordKey(file);
  } else {
    callerKey(file, key, keyLength);
  }
  const int32_t found = searchKey(file, file.workKey, kSearchExact);
  if (found != kOkay) raise(found);

  file.positionIndex = 0;
  file.positionBlock = 0;
  file.positionAddress = 0;
  const int32_t keySize = keySearchArea().keySize;
  if (key != nullptr) {
    file.currentKey = 0;
    std::memcpy(file.positionKey, file.foundKey, static_cast<size_t>(keySize));
  }
  const int32_t address = file.foundAddress;
  uint8_t entry[kKeyCopySize];
  std::memcpy(entry, file.foundKey, static_cast<size_t>(keySize));
  fetchOldRecord(file, address, entry);

  deleteKey(file);
  for (int32_t k = 1; k < kMaxKeys && k <= file.lastKey && file.keySegCount[k] != 0; ++k) {
    selectKey(file, k);
    buildKey(file, file.recordBuf, file.recordBufSize, file.workKey, address, false);
    if (file.workKey[0] != 0 && searchKey(file, file.workKey, kSearchExact) == kOkay) deleteKey(file);
  }
  freeRecordData(file, address);
  if (address != 0) releaseHeldLocks(file, address);
  if (file.env->inTransaction.load() != 0) file.flags |= kFileChangedInTx;
  lock.unlock(false);
}

}  // namespace kv
