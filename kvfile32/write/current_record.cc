// The record a write or removal works on, and its key-0 entry.
//
// In a file with duplicate primary keys, key 0 ends in a 4-byte counter
// that the record received when it was inserted; key 0 built from the
// record alone does not know it. The record's own entry is found by walking
// the entries with the record's value, from the first, until the one that
// points at the record.
#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/keys/unlocked_try.h"
#include "kvfile32/write/record_write.h"

namespace kv {

namespace {

enum : int32_t { kCounterSize = 4 };

}  // namespace

int32_t keyCounterWindow(OpenFile& file, const uint8_t* record, uint8_t* built) {
  const int32_t keySize = keySearchArea().keySize;
  if (keySize > kKeyCopySize) raise(kErrKeySize);
  // Built twice with counters that differ in every byte, the two keys differ
  // exactly where the counter is, wherever the key's layout puts it.
  uint8_t other[kKeyCopySize];
  const uint32_t counter = file.duplicateCounter;
  file.duplicateCounter = 0xFFFFFFFEu;  // counter FF FF FF FF
  buildKey(file, record, file.recordBufSize, built, 0, true);
  file.duplicateCounter = 0xFFFFFFFFu;  // counter 00 00 00 00
  buildKey(file, record, file.recordBufSize, other, 0, true);
  file.duplicateCounter = counter;
  for (int32_t i = 1; i + kCounterSize <= keySize; ++i) {
    if (built[i] != other[i]) return i;
  }
  return -1;
}

void findOwnKey0Entry(OpenFile& file, const uint8_t* record, int32_t address) {
  const int32_t keySize = keySearchArea().keySize;
  uint8_t key[kKeyCopySize];
  const int32_t window = keyCounterWindow(file, record, key);
  // The bytes in front of the counter carry the value; the search starts at
  // the lowest counter.
  const int32_t valueEnd = window > 0 ? window : keySize;
  if (window > 0) std::memset(key + window, 0, kCounterSize);

  SavedPosition saved;
  savePosition(file, saved);
  searchKey(file, key, kSearchFirst);
  for (;;) {
    const bool sameValue = file.foundKey[0] == key[0] && std::memcmp(file.foundKey + 1, key + 1, valueEnd - 1) == 0;
    if (!sameValue) break;
    if (file.foundAddress == address) {
      restorePosition(file, saved);
      file.positionAddress = address;
      return;
    }
    file.currentKey = file.foundKeyNumber;
    file.positionAddress = file.foundAddress;
    file.positionBlock = file.foundBlock;
    file.positionIndex = file.foundIndex;
    std::memcpy(file.positionKey, file.foundKey, static_cast<size_t>(keySize));
    if (stepKey(file, 1) != kOkay) break;
  }
  restorePosition(file, saved);
  raise(kErrInvalidKey);
}

void currentKey0Entry(OpenFile& file, int32_t address, uint8_t* out) {
  const int32_t keySize = keySearchArea().keySize;
  if (keySize > kKeyCopySize) raise(kErrKeySize);
  if ((file.keyFlags[0] & kKeyFlagDuplicates) == 0) {
    // Without a counter the entry is the key built from the record. It must
    // be there and name the record: a position set by an address (a read
    // by address, KVK_setpos) can name bytes that only look like a record,
    // a continuation piece, or a slot reused since.
    std::memset(out, 0, static_cast<size_t>(keySize));
    buildKey(file, file.recordBuf, file.recordBufSize, out, 0, false);
    uint8_t key[kKeyCopySize];
    std::memcpy(key, out, static_cast<size_t>(keySize));
    if (searchKey(file, key, kSearchExact) != kOkay || file.foundAddress != address) raise(kErrInvalidKey);
    return;
  }
  if (file.currentKey == 0 && file.positionBlock != 0 && file.positionKey[0] != 0) {
    // The position's key saves the walk among equal values, but only when
    // it is the record's own entry: a seek that found no equal key leaves
    // the key sought there, next to the entry of another record.
    uint8_t key[kKeyCopySize];
    std::memcpy(key, file.positionKey, static_cast<size_t>(keySize));
    if (searchKey(file, key, kSearchExact) == kOkay && file.foundAddress == address) {
      std::memcpy(out, key, static_cast<size_t>(keySize));
      return;
    }
  }
  findOwnKey0Entry(file, file.recordBuf, address);
  std::memcpy(out, file.foundKey, static_cast<size_t>(keySize));
}

void fetchOldRecord(OpenFile& file, int32_t address, const uint8_t* key0) {
  requireRecord(file, address);
  if (hasRecordData(file)) return;
  std::memset(file.recordBuf, 0, static_cast<size_t>(file.recordBufSize));
  int32_t length = key0 != nullptr ? key0[0] : 0;
  if (length > file.keyLength) length = file.keyLength;
  if (length > file.recordBufSize - kRecordOverhead) length = file.recordBufSize - kRecordOverhead;
  if (length > 0) std::memcpy(file.recordBuf + kRecordKeyArea, key0 + 1, static_cast<size_t>(length));
  file.recordBuf[0] = static_cast<uint8_t>(length);
}

}  // namespace kv
