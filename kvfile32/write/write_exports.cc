// The exported record writes and KVK_remove.
#include "kvfile32.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/write/record_write.h"

namespace {

const uint8_t* bytesOf(const void* p) { return static_cast<const uint8_t*>(p); }

// The write exports differ only in mode and offset; a raised error comes back as -1, its number
// left for KVK_geterrno.
int32_t write(int32_t handle, const void* record, int32_t recordLength, const void* key, int32_t keyLength,
              int32_t mode, int32_t offset) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::OperationScope operation(file, handle);
    kv::writeRecord(file, bytesOf(record), recordLength, bytesOf(key), keyLength, mode, offset);
    return 0;
  });
}

}  // namespace

extern "C" {

// With mode 0x0002 and offset 12, five bytes laid over a record with 10 bytes of data make it 17
// long, with zeros at 10 and 11.
KVK_API int32_t KVK_ExtWrite(int32_t handle, const void* record, int32_t recordLength, const void* key,
                             int32_t keyLength, int32_t mode, int32_t offset) {
  return write(handle, record, recordLength, key, keyLength, mode, offset);
}

KVK_API int32_t KVK_write(int32_t handle, const void* record, int32_t recordLength, const void* key,
                          int32_t keyLength) {
  return write(handle, record, recordLength, key, keyLength, kv::kWriteCreate | kv::kWriteReplace, 0);
}

// Without the replace bit an existing key is refused with error 26, unless the file allows
// duplicate keys.
KVK_API int32_t KVK_insert(int32_t handle, const void* record, int32_t recordLength, const void* key,
                           int32_t keyLength) {
  return write(handle, record, recordLength, key, keyLength, kv::kWriteCreate, 0);
}

// A missing key gives error 3; where key 0 allows duplicates, the key is ignored and the current
// record replaced.
KVK_API int32_t KVK_update(int32_t handle, const void* record, int32_t recordLength, const void* key,
                           int32_t keyLength) {
  return write(handle, record, recordLength, key, keyLength, kv::kWriteReplace, 0);
}

// A null key of length 0 removes the current record; the call fails when the position names none.
KVK_API int32_t KVK_remove(int32_t handle, const void* key, int32_t keyLength) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::OperationScope operation(file, handle);
    kv::removeRecord(file, bytesOf(key), keyLength);
    return 0;
  });
}

}  // extern "C"
