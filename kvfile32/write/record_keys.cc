#include "kvfile32/write/record_keys.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/write/key_delete.h"
#include "kvfile32/write/key_insert.h"

namespace kv {

namespace {

// The keys of the file: 0 up to the first without segments.
int32_t keyCount(const OpenFile& file) {
  int32_t n = 0;
  while (n < kMaxKeys && n <= file.lastKey && file.keySegCount[n] != 0) ++n;
  return n;
}

bool sameStoredKey(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, static_cast<size_t>(keySearchArea().keySize)) == 0;
}

// The pointer of a leaf entry for the record at `address`: its negation.
int32_t leafPointer(int32_t address) { return static_cast<int32_t>(0u - static_cast<uint32_t>(address)); }

// The old record's key for the selected key: the old key-0 entry for key 0
// of a rewrite of the current record (it carries the counter), otherwise
// built from the old record with its address.
void oldKeyOf(OpenFile& file, const WriteState& ws, int32_t k, uint8_t* out) {
  if (k == 0 && ws.rewriteCurrent) {
    std::memcpy(out, ws.oldKey0, static_cast<size_t>(keySearchArea().keySize));
    return;
  }
  buildKey(file, file.recordBuf, file.recordBufSize, out, ws.oldAddress, false);
}

// The new record's key for the selected key.
void newKeyOf(OpenFile& file, const WriteState& ws, int32_t k, uint8_t* out) {
  if (k == 0) {
    std::memcpy(out, ws.newKey0, static_cast<size_t>(keySearchArea().keySize));
    return;
  }
  buildKey(file, file.recordBuf2, file.recordBufSize, out, ws.newAddress, ws.createAllowed);
}

void deleteIfPresent(OpenFile& file, const uint8_t* key) {
  if (searchKey(file, key, kSearchExact) == kOkay) deleteKey(file);
}

void insertEntry(OpenFile& file, const uint8_t* key, int32_t address) {
  searchKey(file, key, kSearchExact);
  insertKey(file, key, leafPointer(address));
}

}  // namespace

void checkUniqueKeys(OpenFile& file, WriteState& ws) {
  const int32_t keys = keyCount(file);
  for (int32_t k = ws.key0Changed ? 0 : 1; k < keys; ++k) {
    // Without record data every record address is 0, so two equal values of
    // an alternate key would make the same stored key: such keys are unique
    // whatever their flags say.
    const bool unique = k == 0 ? !duplicatePrimaryKeys(file)
                               : (file.keyFlags[k] & kKeyFlagUnique) != 0 || !hasRecordData(file);
    if (!unique) continue;
    selectKey(file, k);
    uint8_t* value = file.workKey;
    std::memset(value, 0, static_cast<size_t>(file.keyBufSize));
    buildKey(file, file.recordBuf2, file.recordBufSize, value, 0, false);
    if (k > 0 && value[0] == 0) continue;
    if (ws.exists) {
      uint8_t old[kKeyCopySize];
      buildKey(file, file.recordBuf, file.recordBufSize, old, 0, false);
      if (sameStoredKey(old, value)) continue;
    }
    // Alternate keys are compared by value: the address suffix is not.
    if (k > 0) value[0] = static_cast<uint8_t>(value[0] >= kKeySuffixSize ? value[0] - kKeySuffixSize : 0);
    ws.key0PathValid = false;
    if (prefixSearch(file, value) == kOkay) raise(kErrDuplicateKey);
  }
  selectKey(file, 0);
}

void removeOldKeys(OpenFile& file, const WriteState& ws) {
  const int32_t keys = keyCount(file);
  for (int32_t k = 0; k < keys; ++k) {
    selectKey(file, k);
    uint8_t old[kKeyCopySize];
    oldKeyOf(file, ws, k, old);
    if (k > 0 && old[0] == 0) continue;
    deleteIfPresent(file, old);
  }
}

void updateKeys(OpenFile& file, WriteState& ws) {
  const int32_t keys = keyCount(file);
  const bool keepPosition = (ws.mode & kWriteKeepPosition) != 0;
  for (int32_t k = 0; k < keys; ++k) {
    selectKey(file, k);
    if (!keepPosition) {
      file.positionBlock = 0;
      file.positionIndex = 0;
    }
    uint8_t* fresh = file.writeKey;
    std::memset(fresh, 0, static_cast<size_t>(file.keyBufSize));
    newKeyOf(file, ws, k, fresh);
    const bool freshNull = k > 0 && fresh[0] == 0;

    if (!ws.exists || ws.storedAnew) {
      // A new record, or one whose old entries went with its old storage.
      // Key 0 of a new record goes where the search of step 7 found no
      // entry, unless another search came in between.
      if (freshNull) continue;
      if (k == 0 && !ws.exists && ws.key0PathValid) {
        insertKey(file, fresh, leafPointer(ws.newAddress));
      } else {
        insertEntry(file, fresh, ws.newAddress);
      }
      continue;
    }

    if (k == 0 && ws.newAddress == ws.oldAddress && !ws.key0Changed) continue;
    uint8_t old[kKeyCopySize];
    oldKeyOf(file, ws, k, old);
    if (k > 0 && sameStoredKey(old, fresh)) continue;
    if (!(k > 0 && old[0] == 0)) deleteIfPresent(file, old);
    if (freshNull) continue;
    insertEntry(file, fresh, ws.newAddress);
  }
}

}  // namespace kv
