// What kind of file an OpenFile is and what state it is in, as the storage
// layer sets it up at open: the facts every layer above asks about.
//
// Contract: plain reads of the OpenFile (and of its environment's
// transaction flag); no lock is needed beyond what makes the OpenFile
// itself safe to read, and nothing raises.
#pragma once

#include "kvfile32/environment.h"
#include "kvfile32/storage/file_header.h"
#include "open_file.h"

namespace kv {

// Indexed files have no blocks: their block size is 0.
inline bool isIndexedFile(const OpenFile& file) { return file.blockSize == 0; }

// Keyed files whose records lie in data blocks described by block maps
// (kFlagADataBlocks); their segUnit is blockSize - 6, that of every other
// file 0.
inline bool hasDataBlocks(const OpenFile& file) { return (file.flagsA & kFlagADataBlocks) != 0; }

// Files whose records have a data part (indexed files included).
inline bool hasRecordData(const OpenFile& file) { return file.maxRecordLength > 0; }

// Whether the file's environment has a transaction open. A file not (or no
// longer) attached to an environment is in none.
inline bool inTransaction(const OpenFile& file) {
  return file.env != nullptr && file.env->inTransaction.load() != 0;
}

}  // namespace kv
