// Seeking, the read step in key order and by record number, the dirty-read
// fast step, and saving and restoring the position.
//
// Cost of a step in key order: one search of the position's key from the
// root and the neighbouring leaf when the step crosses a block boundary,
// all through the block cache; then one record fetch. The dirty-read step
// costs no key block at all while the position stays in its cached leaf.
#include "kvfile32/keys/position.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/keys/unlocked_try.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/views/view_read.h"

namespace kv {

namespace {

constexpr int32_t kIndexedKeyDigits = 8;
constexpr int32_t kEntryIndexMask = 0xFF;

int32_t stepOfMode(int32_t mode) {
  return mode == kReadCurrent ? 0 : mode == kReadNext ? 1 : -1;
}

bool isStepMode(int32_t mode) { return mode == kReadCurrent || mode == kReadNext || mode == kReadPrevious; }

// Indexed files: the key is a record number of up to 8 decimal digits.
int32_t seekIndexed(OpenFile& file, const uint8_t* key, int32_t length, int32_t keyNumber) {
  if (keyNumber != 0 && keyNumber != 1) raise(kErrKeyNumber);
  if (length < 0 || length > kIndexedKeyDigits || (length > 0 && key == nullptr)) raise(kErrLength);
  int32_t value = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (key[i] < '0' || key[i] > '9') raise(kErrKeyNumber);
    value = value * 10 + (key[i] - '0');
  }
  OperationLockGuard operation(file);
  file.positionAddress = value;
  return 0;
}

int32_t seekPhysical(OpenFile& file) {
  if (!hasDataBlocks(file)) raise(kErrKeyNumber);
  OperationLockGuard operation(file);
  file.flags |= kFilePhysical;
  file.positionAddress = kFirstBlockOffset;
  std::memset(file.positionKey, 0, static_cast<size_t>(file.keyBufSize));
  return 0;
}

// Read by record address.
void readByAddress(OpenFile& file, int32_t flags, int32_t address) {
  if (address == 0 || !hasRecordData(file)) raise(kErrFunctionCode);
  if ((flags & kReadReleaseLocks) != 0) releaseHeldLocks(file, -1);
  requireRecord(file, address);
  // A negative address only says "without a lock"; the record is at |a|.
  const int32_t a = address > 0 ? address : -address;
  file.positionAddress = a;
  selectKey(file, -1);
  const KeySearchArea& ks = keySearchArea();
  buildKey(file, file.recordBuf, file.recordBufSize, file.workKey, a, false);
  if (searchKey(file, file.workKey, kSearchExact) == kOkay) {
    takeOverSearchResult(file);
  } else {
    file.positionBlock = 0;
    file.positionIndex = 0;
    std::memset(file.positionKey, 0, static_cast<size_t>(ks.keySize));
  }
}

}  // namespace

void refuseView(const OpenFile& file) {
  if (file.view != 0) raise(kErrFunctionCode);
}

void selectCallerKey(OpenFile& file, int32_t keyNumber) {
  if (keyNumber > 0) {
    if (keyNumber - 1 > file.lastKey) raise(kErrKeyNumber);
    selectKey(file, keyNumber - 1);
  } else {
    selectKey(file, -1);
  }
}

void checkCallerKeyLength(const OpenFile& file, int32_t length) {
  const KeySearchArea& ks = keySearchArea();
  const int32_t longest = selectedKeyHasSuffix(file) ? ks.keySize - kKeySuffixSize : ks.keySize;
  if (length < 0 || length > longest) raise(kErrLength);
  if (ks.fixedKeys && length >= ks.keySize) raise(kErrLength);
}

void takeOverSearchResult(OpenFile& file) {
  file.currentKey = file.foundKeyNumber;
  file.positionAddress = file.foundAddress;
  file.positionBlock = file.foundBlock;
  file.positionIndex = file.foundIndex;
  std::memcpy(file.positionKey, file.foundKey, static_cast<size_t>(keySearchArea().keySize));
}

int32_t seekFile(OpenFile& file, const uint8_t* key, int32_t length, int32_t keyNumber) {
  file.scanContinues = 0;
  if (file.view != 0) return seekView(file, key, length, keyNumber);
  if (isIndexedFile(file)) return seekIndexed(file, key, length, keyNumber);
  if (keyNumber == kPhysicalOrderKey) return seekPhysical(file);
  {
    OperationLockGuard operation(file);
    file.flags &= ~kFilePhysical;
    selectCallerKey(file, keyNumber);
    checkCallerKeyLength(file, length);
    if (length > 0 && key == nullptr) raise(kErrLength);
  }
  // The selection above stays in the thread's work area for the worker.
  return runWithUnlockedFirstTry(file, TryKind::Seek, [&] { return seekWorker(file, key, length); });
}

int32_t seekWorker(OpenFile& file, const uint8_t* key, int32_t length) {
  const KeySearchArea& ks = keySearchArea();
  std::memset(file.workKey, 0, static_cast<size_t>(file.keyBufSize));
  if (length > 0) std::memcpy(file.workKey + 1, key, static_cast<size_t>(length));
  file.workKey[0] = static_cast<uint8_t>(ks.fixedKeys ? ks.keySize - 1 : length);
  convertKey(file, file.workKey);
  const int32_t found =
      selectedKeyHasSuffix(file) ? prefixSearch(file, file.workKey) : searchKey(file, file.workKey, kSearchExact);
  takeOverSearchResult(file);
  if (found == kOkay) return 0;
  // Not raised: the position just before the key sought is a result too.
  requireThreadState().errorNumber = kErrInvalidKey;
  std::memcpy(file.positionKey, file.workKey, static_cast<size_t>(ks.keySize));
  return -1;
}

void readStep(OpenFile& file, int32_t flags, int32_t address) {
  const int32_t mode = flags & kReadModeMask;
  if (!isStepMode(mode)) {
    readByAddress(file, flags, address);
    return;
  }
  const int32_t step = stepOfMode(mode);
  if ((file.flags & kFilePhysical) != 0) {
    physicalStep(file, step, flags);
    return;
  }
  if (file.env->dirtyRead.load() == 1 && fastStep(file, step, flags)) return;
  selectKey(file, -1);
  const int32_t stepped = stepKey(file, step);
  if (stepped != kOkay) raise(stepped);
  if ((flags & kReadReleaseLocks) != 0) releaseHeldLocks(file, -1);
  requireRecord(file, file.foundAddress);
  file.positionAddress = file.foundAddress;
  file.positionBlock = file.foundBlock;
  file.positionIndex = file.foundIndex;
  std::memset(file.positionKey, 0, static_cast<size_t>(file.keyBufSize));
  std::memcpy(file.positionKey, file.foundKey, static_cast<size_t>(keySearchArea().keySize));
}

void indexedStep(OpenFile& file, int32_t flags) {
  const int32_t mode = flags & kReadModeMask;
  if (!isStepMode(mode)) raise(kErrFunctionCode);
  const int64_t n = static_cast<int64_t>(file.positionAddress) + stepOfMode(mode);
  // Records 0 to count - 1 exist; the count is the header's, as the last
  // header lock read it.
  const int64_t count = getBE32(file.header + kIdxHighestRecord);
  if (n < 0 || n >= count) raise(kErrEndOfFile);
  readIndexedRecord(file, static_cast<int32_t>(n), flags);
  file.positionAddress = static_cast<int32_t>(n);
}

bool fastStep(OpenFile& file, int32_t step, int32_t flags) {
  selectKey(file, -1);
  const KeySearchArea& ks = keySearchArea();
  if (file.positionBlock == 0) return false;
  const BlockBuffer* cached = cachedBlock(file, file.positionBlock);
  if (cached == nullptr) return false;
  // What a block says is checked before it is believed, as for any read.
  const uint8_t* peek = cached->bytes;
  if (cached->size < kKeyBlockEntries || peek[0] != kBlockTypeKey ||
      getBE32s(peek + kBlockOwnAddress) != file.positionBlock) {
    return false;
  }
  int32_t capacity = keyBlockCapacity(cached->size, ks.entrySize);
  if (ks.maxEntries < capacity) capacity = ks.maxEntries;
  const int32_t count = peek[kKeyBlockCount];
  if (count > capacity) return false;
  const int32_t i = file.positionIndex + step;
  if (i <= 0 || i >= count || file.positionIndex >= count) return false;
  // A hit: stamps the block as used without reading it.
  BlockBuffer& block = getBlock(file, file.positionBlock, kBlockTypeKey);
  // The position must stand on its entry: after a seek that found no equal
  // key it holds the key sought, and the entry there is the next record's,
  // which a step from its index would pass over.
  const uint8_t* own = block.bytes + kKeyBlockEntries + file.positionIndex * ks.entrySize;
  const int32_t keyLen = ks.keySize - 1;
  if (compareStoredKeys(entryStoredKey(own), file.positionKey, keyLen) != 0) return false;
  const uint8_t* entry = block.bytes + kKeyBlockEntries + i * ks.entrySize;
  // Entries out of order in the block: damage, as for the normal step.
  const int32_t c = compareStoredKeys(entryStoredKey(entry), entryStoredKey(own), keyLen);
  if (step != 0 && (step > 0) != (c > 0)) raise(kErrDamagedKeyBlock);
  if (step != 0 && c == 0) raise(kErrDamagedKeyBlock);
  if (isEndEntry(entry)) return false;
  const int32_t pointer = entryPointer(entry);
  if (pointer > 0) return false;
  if (pointer == 0 && hasRecordData(file)) return false;  // a leaf entry of a record file names its record
  uint8_t key[kPositionKeyCapacity];
  std::memcpy(key, entryStoredKey(entry), static_cast<size_t>(ks.keySize));
  const int32_t address = leafRecordAddress(pointer);
  if ((flags & kReadReleaseLocks) != 0) releaseHeldLocks(file, -1);
  if (fetchRecord(file, address) != kOkay) return false;
  if (pointer < 0) {
    uint8_t built[kPositionKeyCapacity];
    buildKey(file, file.recordBuf, file.recordBufSize, built, address, false);
    if (std::memcmp(built, key, static_cast<size_t>(ks.keySize)) != 0) return false;
  }
  file.positionAddress = address;
  file.positionIndex = i;
  std::memcpy(file.positionKey, key, static_cast<size_t>(ks.keySize));
  return true;
}

int32_t positionValue(const OpenFile& file) {
  if (hasRecordData(file) || isIndexedFile(file)) return file.positionAddress;
  return file.positionBlock | file.positionIndex;
}

int32_t setPositionValue(OpenFile& file, int32_t value) {
  if (file.view != 0) return setViewPosition(file, value);
  if (isIndexedFile(file)) {
    OperationLockGuard operation(file);
    file.positionAddress = value;
    return 0;
  }
  HeaderLockScope header(file);
  selectKey(file, -1);
  const KeySearchArea& ks = keySearchArea();
  if (hasRecordData(file)) {
    const int32_t fetched = fetchRecord(file, value);
    if (fetched != kOkay) return fetched;
    const int32_t a = value > 0 ? value : -value;
    std::memset(file.positionKey, 0, static_cast<size_t>(file.keyBufSize));
    buildKey(file, file.recordBuf, file.recordBufSize, file.positionKey, a, false);
    file.positionAddress = a;
    file.positionBlock = 0;
    file.positionIndex = 0;
    return 0;
  }
  const int32_t blockAddress = value & ~kEntryIndexMask;
  const int32_t index = value & kEntryIndexMask;
  const KeyBlock block = fetchKeyBlock(file, ks, blockAddress);
  // An index the block does not have names no entry: the position cannot
  // be restored, as for a record that cannot be fetched.
  if (index >= block.count) return kErrInvalidKey;
  std::memcpy(file.positionKey, entryStoredKey(keyEntry(block, index)), static_cast<size_t>(ks.keySize));
  file.positionAddress = 0;
  file.positionBlock = blockAddress;
  file.positionIndex = index;
  return 0;
}

}  // namespace kv
