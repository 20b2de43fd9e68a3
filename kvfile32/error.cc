/*
 * Maps error numbers to message text and starts the unwinding of a failed operation. A raise puts
 * the number in two places: the thread's state, where it can still be read after the operation has
 * ended, and the thrown KvError, from which guardedCall stores it again. The lookup goes by
 * position, so a message's place in the table must equal its ErrorNumber value.
 */
#include "kvfile32/error.h"

#include "kvfile32/thread_state.h"

namespace kv {

namespace {

// Indexed by error number. 25 has no message of its own.
const char* const kMessages[] = {
    "Okay",
    "Can't open data file",
    "Bad file handle number",
    "Invalid key specified",
    "End of file reached",
    "Bad file type -- Not a KEYED file",
    "Key number invalid",
    "Length invalid",
    "No system memory available",
    "File error : Offset error",
    "File error : Read of key buffer failed",
    "File error : Key header address invalid",
    "File error : Key size invalid",
    "File error : Record size invalid",
    "File error : Seek failed",
    "File error : Read failed",
    "File error : Truncated read",
    "Bad internal function code",
    "File type is indexed",
    "Write command failed",
    "Keyed Io returned bad address",
    "Deleted record chain corrupted",
    "No EOF marker found in keyed file",
    "File header or record busy -- retry later",
    "File full",
    nullptr,
    "Duplicate key not allowed",
    "File error : Record length invalid",
    "File error : Invalid Segment number",
    "Unable to access Indexed file header",
    "File error : Decompression failed",
    "File error : Password Incorrect",
    "Bad record offset",
    "File does not exist",
    "Unknown operator in restrict routine",
    "Access Violation: File is in Read Only mode",
    "Begin transaction without ending previous transaction",
    "Rollback/Commit without Begin transaction",
    "File header is busy -- retry later",
    "Required information missing",
    "Views object version wrong",
};

const char kUnknown[] = "Unknown error";

}  // namespace

const char* errorText(int32_t number) {
  // Taken from the table itself, so an appended message extends the range: 41 entries admit 0 to
  // 40.
  const int32_t count = static_cast<int32_t>(sizeof(kMessages) / sizeof(kMessages[0]));
  // The range tests must come first, as they keep a number such as -1 or 41 from indexing the
  // table.
  if (number < 0 || number >= count || kMessages[number] == nullptr) return kUnknown;
  return kMessages[number];
}

void raise(int32_t number) {
  // Without a thread state there is nowhere to store the number, but the throw still unwinds the
  // operation.
  if (ThreadState* ts = threadState()) ts->errorNumber = number;
  throw KvError{number};
}

}  // namespace kv
