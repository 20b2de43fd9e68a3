// The shape of a file open through the library, as the tool's record work
// needs it: its organisation, key area, keys and field separator.
#pragma once

#include <cstdint>

#include "tools/kvnutil/record_format.h"

namespace kvnutil {

struct FileShape {
  bool indexed = false;
  bool dataBlocks = false;      // records in data blocks (physical order possible)
  bool keysOnly = false;        // no data part: the key is the record
  bool duplicatePrimary = false;  // key 0 allows duplicates
  int32_t keyLength = 0;        // bytes of the key area (8 digits in indexed files)
  int32_t maxRecordLength = 0;  // data bytes per piece (record length in indexed files)
  int32_t keyBufSize = 0;       // room for any stored key
  int32_t recordBufSize = 0;
  int32_t lastKey = 0;
  uint32_t recordCount = 0;     // as the open file has it now
  bool readOnly = false;        // opened for reading only, or kept so by its protection
  RecordShape record;           // how the data part divides into fields
};

// The shape of the open file `handle` (through KVK_deffh). False when the
// handle names no open file.
bool shapeOf(int32_t handle, FileShape& shape);

}  // namespace kvnutil
