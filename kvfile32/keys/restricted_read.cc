// KVK_RestrictedRead, KVK_read_ODBC and KVK_read_FIRST.
#include "kvfile32/keys/restricted_read.h"

#include <algorithm>
#include <cstring>

#include "kvfile32.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_handles.h"

namespace kv {

namespace {

// The number of bytes a read with result `r` placed in the caller's buffer.
int32_t placedBytes(const void* buffer, int32_t size, int32_t r) {
  if (buffer == nullptr || size <= 0) return 0;
  if (r == -2) return size;
  if (r < 0) return 0;
  return std::min(r, size);
}

// The most bytes any write into a caller's key output may cover.
int32_t keyOutputLimit(const OpenFile& file) { return std::max<int32_t>(file.keyBufSize, 0); }

// keyLen of the current key, cut to what the key buffers hold.
int32_t currentKeyLength(const OpenFile& file) {
  if (file.currentKey < 0 || file.currentKey >= kMaxKeys) return 0;
  return std::min<int32_t>(file.keyLen[file.currentKey], std::max<int32_t>(file.keyBufSize - 1, 0));
}

// Whether the position's key is above the stop key over the first `count`
// key bytes, compared as unsigned bytes. Only the bytes the position key
// buffer holds are compared: the key bytes behind them are zero padding,
// which can never be above a stop key.
bool passedStopKey(const OpenFile& file, const uint8_t* stopKey, int32_t count) {
  if (stopKey == nullptr || file.positionKey == nullptr) return false;
  count = std::min(count, std::max<int32_t>(file.keyBufSize - 1, 0));
  const uint8_t* key = file.positionKey + 1;
  for (int32_t i = 0; i < count; ++i) {
    if (key[i] != stopKey[i]) return key[i] > stopKey[i];
  }
  return false;
}

}  // namespace

int32_t restrictedRead(int32_t handle, void* buffer, int32_t size, int32_t readFlags, uint8_t* keyOut,
                       uint8_t* keyLengthOut, const uint8_t* stopKey, int32_t stopKeyLength, int32_t mode) {
  if (keyLengthOut != nullptr) *keyLengthOut = 0;
  const int32_t stopCount = stopKeyLength & 0xFF;
  OpenFile* file = &selectFile(handle);
  if (keyOut != nullptr) std::memset(keyOut, 0, static_cast<size_t>(std::min(stopCount, keyOutputLimit(*file))));

  int32_t r = KVK_ExtReadDirect(handle, buffer, size, readFlags, 0, 0);
  if (r == -1) return -1;
  for (;;) {
    // Each read validated the handle afresh; so does the filter, which must
    // not use a file that another thread closed meanwhile.
    file = &selectFile(handle);
    if (file->view != 0) return r;
    // The filter reads the restriction slots and the position, which a
    // thread sharing the handle may change: under the operationLock, up to
    // the next read (which takes it itself).
    OperationScope operation(*file, handle);
    if (file->blockSize == 0) {
      // Indexed file: the record number digits lead the buffer and are the key.
      if (keyOut != nullptr && buffer != nullptr && r >= kIndexedKeyLength) {
        std::memcpy(keyOut, buffer, kIndexedKeyLength);
        if (keyLengthOut != nullptr) *keyLengthOut = kIndexedKeyLength;
      }
      return r;
    }

    if (restrictionsApply(*file, handle, mode)) {
      RestrictVerdict verdict;
      {
        if (passedStopKey(*file, stopKey, stopCount)) {
          // The record just read stays in the buffer; the key of 0xFF bytes
          // tells the caller that the scan is over.
          const int32_t limit = keyOutputLimit(*file);
          if (keyOut != nullptr && limit > 0) {
            const int32_t n = std::min(stopCount, limit - 1);
            std::memset(keyOut, 0xFF, static_cast<size_t>(n));
            keyOut[n] = 0;
          }
          if (keyLengthOut != nullptr) *keyLengthOut = static_cast<uint8_t>(currentKeyLength(*file));
          return r;
        }
        verdict = testRestrictions(*file, static_cast<const uint8_t*>(buffer), placedBytes(buffer, size, r));
      }
      if (verdict == RestrictVerdict::FieldMissing) return -1;
      if (verdict == RestrictVerdict::Reject) {
        // The next read selects the file afresh, which takes the listLock:
        // never while holding the operationLock.
        operation.release();
        r = KVK_ExtReadDirect(handle, buffer, size, 2, 0, 0);
        if (r == -1) return -1;
        continue;
      }
    }

    if (keyOut != nullptr) {
      const int32_t n = currentKeyLength(*file);
      if (keyLengthOut != nullptr) *keyLengthOut = static_cast<uint8_t>(n);
      std::memcpy(keyOut, file->positionKey + 1, static_cast<size_t>(n));
    }
    return r;
  }
}

}  // namespace kv

extern "C" int32_t KVK_RestrictedRead(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                                      uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength,
                                      int32_t mode) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    return kv::restrictedRead(handle, buffer, size, readFlags, static_cast<uint8_t*>(keyOut), keyLengthOut,
                              static_cast<const uint8_t*>(stopKey), stopKeyLength, mode);
  });
}

extern "C" int32_t KVK_read_ODBC(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                                 uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength) {
  return KVK_RestrictedRead(handle, buffer, size, readFlags, keyOut, keyLengthOut, stopKey, stopKeyLength, 0);
}

extern "C" int32_t KVK_read_FIRST(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                                  uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength,
                                  const void* criteria, int32_t criteriaLength) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    // The whole block is read and checked before anything is stored, so a
    // bad block leaves the criteria of the file as they were.
    kv::CriteriaBlock block;
    kv::readCriteriaBlock(static_cast<const uint8_t*>(criteria), criteriaLength, block);
    {
      kv::OperationLockGuard operation(file);
      for (int32_t i = 0; i < block.count; ++i) {
        const kv::Criterion& c = block.criteria[i];
        kv::storeRestriction(file, i, c.field, c.offset, c.reserved, c.op, c.value, c.length);
      }
    }
    uint8_t key[kv::kMaxSeekKeyLength + 1] = {};
    std::memcpy(key, block.seekKey, static_cast<size_t>(block.seekKeyLength));
    // A seek that finds no equal key leaves the position just before the key
    // sought, which is where the read is to start; its result is not used.
    KVK_seek(handle, key, block.seekKeyLength, block.seekKeyNumber);
    return kv::restrictedRead(handle, buffer, size, readFlags, static_cast<uint8_t*>(keyOut), keyLengthOut,
                              static_cast<const uint8_t*>(stopKey), stopKeyLength,
                              block.count > 0 ? kv::kRestrictApply : 0);
  });
}
