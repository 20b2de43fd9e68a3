#include "kvfile32/keys/key_utilities.h"

#include <cstring>

#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/keys/position.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/keys/unlocked_try.h"
#include "kvfile32/thread_state.h"

namespace kv {

namespace {

// A walk among equal key values visits one entry per record that carries
// the value; a tree that claims more than this is damaged.
constexpr int32_t kMaxEqualEntries = 1 << 24;

void writeRecordNumber(uint8_t* out, int32_t size, uint32_t value) {
  for (int32_t i = size - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// Moves the position onto the entry of the record at positionAddress whose
// key is `built` (built from the record). False when no such entry is
// found; the position is then as it was.
bool findRecordEntry(OpenFile& file, const uint8_t* built) {
  const KeySearchArea& ks = keySearchArea();
  const int32_t keyNumber = ks.keyNumber;
  const bool duplicatePrimary = keyNumber == 0 && (file.keyFlags[0] & kKeyFlagDuplicates) != 0;
  // A primary key built without its counter is never equal to an entry:
  // the search only finds where entries with that value begin.
  const int32_t r = searchKey(file, built, duplicatePrimary ? kSearchFirst : kSearchExact);
  const int32_t target = file.positionAddress;
  if ((r == kOkay && !duplicatePrimary) || file.foundAddress == target) {
    takeOverSearchResult(file);
    return true;
  }
  // Walk the entries with the record's key value until the record's own.
  SavedPosition saved;
  savePosition(file, saved);
  int32_t valueBytes = built[0];
  if (valueBytes > ks.keySize - 1) valueBytes = ks.keySize - 1;
  for (int32_t n = 0; n < kMaxEqualEntries; ++n) {
    takeOverSearchResult(file);
    if (stepKey(file, 1) != kOkay) break;
    if (std::memcmp(file.foundKey + 1, built + 1, static_cast<size_t>(valueBytes)) != 0) break;
    if (file.foundAddress == target) {
      takeOverSearchResult(file);
      return true;
    }
  }
  restorePosition(file, saved);
  return false;
}

}  // namespace

void adjustKey(OpenFile& file, uint8_t* key, int32_t length, int32_t keyNumber) {
  refuseView(file);
  OperationLockGuard operation(file);
  selectCallerKey(file, keyNumber);
  checkCallerKeyLength(file, length);
  if (length > 0 && key == nullptr) raise(kErrLength);
  const KeySearchArea& ks = keySearchArea();
  std::memset(file.workKey, 0, static_cast<size_t>(file.keyBufSize));
  if (length > 0) std::memcpy(file.workKey + 1, key, static_cast<size_t>(length));
  file.workKey[0] = static_cast<uint8_t>(ks.fixedKeys ? ks.keySize - 1 : length);
  convertKey(file, file.workKey);
  // Only the bytes the caller gave: the buffer is not known to be longer.
  if (length > 0) std::memcpy(key, file.workKey + 1, static_cast<size_t>(length));
}

int32_t getPositionKey(OpenFile& file, uint8_t* buffer, int32_t size, int32_t keyNumber) {
  refuseView(file);
  if (buffer == nullptr || size < 1) raise(kErrLength);
  OperationLockGuard operation(file);
  if (isIndexedFile(file)) {
    writeRecordNumber(buffer, size, static_cast<uint32_t>(file.positionAddress));
    return size;
  }
  if (keyNumber < -1 || keyNumber > file.lastKey) raise(kErrKeyNumber);
  selectKey(file, keyNumber);
  const KeySearchArea& ks = keySearchArea();
  const int32_t keyLen = ks.keySize - 1;
  const int32_t shortest = selectedKeyHasSuffix(file) ? ks.keySize - kKeySuffixSize : ks.keySize;
  if (size < shortest) raise(kErrLength);

  uint8_t key[kPositionKeyCapacity];
  bool fromTree = false;
  const uint8_t positionLength = file.positionKey[0];
  if (ks.keyNumber == file.currentKey && positionLength != 0 && positionLength <= keyLen) {
    std::memcpy(key, file.positionKey, static_cast<size_t>(ks.keySize));
    fromTree = true;
  } else {
    // Without records there is nothing to build another key from.
    if (!hasRecordData(file)) raise(kErrFunctionCode);
    requireRecord(file, unlockedAddress(file.positionAddress));
    buildKey(file, file.recordBuf, file.recordBufSize, key, file.positionAddress, false);
    findRecordEntry(file, key);
  }
  // Keys in the tree of a file with duplicate primary keys carry the
  // counter; keys built here do not.
  unconvertKey(file, key, fromTree);
  int32_t length = key[0];
  if (length > keyLen) length = keyLen;
  if (length > size) length = size;
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, key + 1, static_cast<size_t>(length));
  return length;
}

}  // namespace kv
