// Restricted reads: reading forward until a record meets the file's
// restriction criteria (restrict.h) or the key passes a stop key, and the
// first-record read that stores criteria from a criteria block, seeks and
// reads.
//
// The exports are KVK_RestrictedRead, KVK_read_ODBC and KVK_read_FIRST
// (kvfile32.h). Each read inside a restricted read is a complete exported
// read (KVK_ExtReadDirect) with its own error trap and locking; between the
// reads the filter runs under the environment's operationLock and holds no
// other lock, so records may change between two reads of one scan.
//
// Key output: every write into a caller's key output stays within the
// file's keyBufSize bytes (the longest stored key plus five; 8 in indexed
// files), whatever the stop key length says, so a caller that sizes its key
// output by the file's description is never overrun.
#pragma once

#include <cstdint>

#include "kvfile32/keys/criteria_block.h"
#include "kvfile32/keys/restrict.h"
#include "open_file.h"

namespace kv {

enum : int32_t {
  kIndexedKeyLength = 8,  // the record number digits of an indexed record
};

// The body of KVK_RestrictedRead, for a caller that already runs under the
// error trap. Arguments and result as for the export.
int32_t restrictedRead(int32_t handle, void* buffer, int32_t size, int32_t readFlags, uint8_t* keyOut,
                       uint8_t* keyLengthOut, const uint8_t* stopKey, int32_t stopKeyLength, int32_t mode);

}  // namespace kv
