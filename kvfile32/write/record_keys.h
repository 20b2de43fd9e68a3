// The key side of a keyed write: the state one write carries from step to
// step, the check of unique keys before anything changes, and the upkeep of
// every key of the file once the record is stored.
//
// Contract: as for record_write.h; the functions run inside a keyed write
// under the header lock, on the calling thread's key search work area.
// recordBuf2 holds the record image being written; recordBuf holds the
// record it replaces, as fetched, whenever one exists.
#pragma once

#include <cstdint>

#include "kvfile32/write/record_write.h"
#include "open_file.h"

namespace kv {

// The state of one write, local to the call.
struct WriteState {
  int32_t mode = 0;
  int32_t offset = 0;
  bool rewriteCurrent = false;  // the target is the current record
  bool exists = false;          // the target record exists and is replaced
  bool storedAnew = false;      // the old record was freed and is stored again
  bool explicitNumber = false;  // an automatic-sequence segment carried a value
  bool createAllowed = false;   // mode bit 0x0001 as finally in force
  bool key0Changed = false;     // (rewrite of the current record) key 0 differs
  // The search of step 7 left the path for the new record's key 0 and no
  // search has been made since.
  bool key0PathValid = false;
  int32_t oldAddress = 0;
  int32_t newAddress = 0;
  // The replaced record's key-0 entry as it stands in the tree (rewrite of
  // the current record), and the written record's key 0 as it will.
  uint8_t oldKey0[kKeyCopySize] = {};
  uint8_t newKey0[kKeyCopySize] = {};
  // Files with duplicate primary keys: where the counter is in oldKey0.
  int32_t oldCounterAt = -1;
  // The data left for continuation pieces.
  const uint8_t* rest = nullptr;
  int32_t restLength = 0;
  int32_t restOffset = 0;
};

// Step 10 of the write (record_write.cc): for every key whose values must be
// unique (key 0 when the write changes it and duplicates are not allowed;
// alternate keys with the unique attribute), no other record may hold the new
// value. A null alternate key is never a duplicate, and a value the replaced
// record already holds is its own. Raises 26. Changes nothing in the file;
// leaves key 0 selected.
void checkUniqueKeys(OpenFile& file, WriteState& ws);

// Removes the entries of the replaced record (in recordBuf, at oldAddress)
// from every key, for a record that is stored anew.
void removeOldKeys(OpenFile& file, const WriteState& ws);

// Step 16 of the write (record_write.cc): brings every key of the file up to
// date for the record stored at newAddress: a new record gets an entry in
// every key (alternate keys only for a value that is not null); a replaced
// one loses the entries that changed and gets the new ones. Entries whose
// stored key (value and address) stays are not touched.
void updateKeys(OpenFile& file, WriteState& ws);

}  // namespace kv
