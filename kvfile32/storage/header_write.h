// Writing the header copy of an open keyed file.
#pragma once

#include "open_file.h"

namespace kv {

// Writes the header as the format prescribes: increments the change counter
// (little-endian), copies duplicateCounter into it, keeps or clears the
// counter check, writes the 256 bytes at offset 0 and clears the file's
// "header changed" flag. Raises 14 or 19.
void writeHeader(OpenFile& file);

// Makes a change visible to other processes: writes the header once per
// lock period (headerTouched, set only once the write succeeded); nothing
// when it was already written. An indexed file (blockSize 0) is never
// written here: its header bytes beyond the record count are not ours.
void touchHeader(OpenFile& file);

}  // namespace kv
