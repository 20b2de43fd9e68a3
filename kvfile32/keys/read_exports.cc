// The exports for positioning, key utilities and reading.
//
// Each runs its body under the error trap (guardedCall) and starts with the
// selection step, which refuses any handle that names no open file.
#include <cstdint>

#include "kvfile32.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/keys/key_utilities.h"
#include "kvfile32/keys/position.h"
#include "kvfile32/keys/record_read.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/views/view_read.h"

// A result of -1 has two sources: the trap's value for a raised error, and a plain miss, which
// sets error number 3. After a miss on K011 between K010 and K012, the next read returns K012.
extern "C" int32_t KVK_seek(int32_t handle, const void* key, int32_t length, int32_t keyNumber) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    return kv::seekFile(file, static_cast<const uint8_t*>(key), length, keyNumber);
  });
}

extern "C" int32_t KVK_getpos(int32_t handle) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    // A view answers before the guard below is built, so this path takes no operationLock here.
    if (file.view != 0) return kv::viewPosition(file);
    // positionValue expects the lock to be held already, whereas seekFile and setPositionValue are
    // called without it.
    kv::OperationLockGuard operation(file);
    return kv::positionValue(file);
  });
}

extern "C" int32_t KVK_setpos(int32_t handle, int32_t position) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    // A positive result is the number of a failed fetch, such as 3; the error number then stays
    // unchanged.
    return kv::setPositionValue(kv::selectFile(handle), position);
  });
}

extern "C" int32_t KVK_keyadjust(int32_t handle, void* key, int32_t length, int32_t keyNumber) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    kv::adjustKey(kv::selectFile(handle), static_cast<uint8_t*>(key), length, keyNumber);
    return 0;
  });
}

// Keys count from 0 here and -1 means the current key, while KVK_seek counts from 1.
extern "C" int32_t KVK_GetKey(int32_t handle, void* buffer, int32_t size, int32_t keyNumber) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    return kv::getPositionKey(kv::selectFile(handle), static_cast<uint8_t*>(buffer), size, keyNumber);
  });
}

extern "C" int32_t KVK_ExtReadDirect(int32_t handle, void* buffer, int32_t size, int32_t flags, int32_t offset,
                                     int32_t address) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    return kv::readRecord(kv::selectFile(handle), static_cast<uint8_t*>(buffer), size, flags, offset, address);
  });
}

extern "C" int32_t KVK_ExtRead(int32_t handle, void* buffer, int32_t size, int32_t flags, int32_t offset) {
  // Address 0 suits modes 1, 2 and 3; in a keyed file any other mode reads by address and fails
  // with 17.
  return KVK_ExtReadDirect(handle, buffer, size, flags, offset, 0);
}

extern "C" int32_t KVK_read(int32_t handle, void* buffer, int32_t size, int32_t flags) {
  return KVK_ExtReadDirect(handle, buffer, size, flags, 0, 0);
}
