// The library's error model.
//
// A failure anywhere inside an operation raises an error number: `raise`
// stores it in the calling thread's errorNumber and throws `KvError`. Every
// export catches it at its boundary (see export_guard.h), performs the release
// steps for the thread's current file and returns its failure value. Guard
// objects (env_lock.h) release what the failing path held on the way out.
#pragma once

#include <cstdint>

namespace kv {

enum ErrorNumber : int32_t {
  kOkay = 0,
  kErrCantOpen = 1,
  kErrBadHandle = 2,
  kErrInvalidKey = 3,
  kErrEndOfFile = 4,
  kErrNotKeyed = 5,
  kErrKeyNumber = 6,
  kErrLength = 7,
  kErrNoMemory = 8,
  kErrOffset = 9,
  kErrKeyBufferRead = 10,
  kErrKeyHeaderAddress = 11,
  kErrKeySize = 12,
  kErrRecordSize = 13,
  kErrSeek = 14,
  kErrRead = 15,
  kErrTruncatedRead = 16,
  kErrFunctionCode = 17,
  kErrIndexedFile = 18,
  kErrWrite = 19,
  kErrBadAddress = 20,
  kErrDeletedChain = 21,
  kErrNoEofMarker = 22,
  kErrBusy = 23,
  kErrFileFull = 24,
  kErrDuplicateKey = 26,
  kErrRecordLength = 27,
  kErrSegmentNumber = 28,
  kErrIndexedHeader = 29,
  kErrDecompression = 30,
  kErrPassword = 31,
  kErrRecordOffset = 32,
  kErrNoSuchFile = 33,
  kErrRestrictOperator = 34,
  kErrReadOnly = 35,
  kErrTransactionOpen = 36,
  kErrNoTransaction = 37,
  kErrHeaderBusy = 38,
  kErrMissingInfo = 39,
  kErrViewsVersion = 40,
};

// The exception that carries a raised error number to the export boundary.
struct KvError {
  int32_t number;
};

// Stores `number` in the calling thread's errorNumber and unwinds to the
// innermost export boundary. Never returns.
[[noreturn]] void raise(int32_t number);

// The message text of an error number; numbers outside the table (and 25,
// which has no message) give "Unknown error". Constant text owned by the
// library.
const char* errorText(int32_t number);

}  // namespace kv
