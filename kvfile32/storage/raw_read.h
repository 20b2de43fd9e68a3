// Physical-order ("raw") reading of files with data blocks.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Switches physical-order reading on (mode 1) or off (any other mode) for a
// selected file; returns the previous state, 0 or 1. Switching on needs data
// blocks (error 6 otherwise) and, when the file has no position yet, starts
// it at the first block (address 512) with a zero position key. Takes the
// operationLock for the change; a request for the state in force changes
// nothing and takes no lock.
int32_t switchRawRead(OpenFile& file, int32_t mode);

}  // namespace kv
