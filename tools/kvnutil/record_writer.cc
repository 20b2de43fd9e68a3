/*
 * Writes records into an open file one by one, grouped into transactions when perTransaction is
 * above 0. put returns 1 for a stored record, 0 for one refused with a reason and -1 for a failure
 * that also rolls back an open transaction; refusesRecord decides between the last two for a
 * failed write. The count of written records grows at a commit, or at once outside a transaction.
 * Callers that need to know about a failed last commit must call finish themselves, because the
 * destructor drops the message.
 */
#include "tools/kvnutil/record_writer.h"

#include "kvfile32.h"
#include "kvfile32/error.h"
#include "kvfile32/thread_state.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

namespace {

// Indexed files keep their record number as 8 decimal digits.
constexpr size_t kRecordNumberDigits = 8;

// Eight digits reach 99999999 at most, so the sum fits 32 bits. Leading zeros are accepted: 7 and
// 00000007 are the same record.
bool parseNumber(const std::string& text, uint32_t& n) {
  if (text.empty() || text.size() > kRecordNumberDigits) return false;
  n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Pads 42 to 00000042. The size test keeps the unsigned subtraction from wrapping for a longer
// number.
std::string digits(uint32_t n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < kRecordNumberDigits ? kRecordNumberDigits - s.size() : 0, '0') + s;
}

}  // namespace

// These errors cost only the record at hand, and put leaves the transaction open after them.
bool refusesRecord(int32_t error) {
  switch (error) {
    case kv::kErrInvalidKey:
    case kv::kErrKeyNumber:
    case kv::kErrLength:
    case kv::kErrKeySize:
    case kv::kErrRecordSize:
    case kv::kErrDuplicateKey:
    case kv::kErrRecordLength:
    case kv::kErrRecordOffset:
      return true;
    default:
      return false;
  }
}

RecordWriter::RecordWriter(int32_t handle, const FileShape& shape, bool replace, int32_t perTransaction)
    : handle_(handle), shape_(shape), replace_(replace), perTransaction_(perTransaction) {
  indexedCount_ = shape.recordCount;
}

RecordWriter::~RecordWriter() {
  std::string ignored;
  finish(ignored);
}

int RecordWriter::fail(const std::string& what, std::string& message) {
  // The error number and text are fetched before the rollback, which is a library call of its own
  // and could replace them.
  failedError_ = KVK_geterrno();
  message = what + lastLibraryError();
  if (inTransaction_) {
    inTransaction_ = false;
    KVK_RollbackTX_fh(handle_);
    writtenInTransaction_ = 0;
  }
  return -1;
}

// Numbers start at 0 and leave no gaps. With 5 records, 0 to 4 exist and need replace_, 5 or an
// empty key appends, and 6 is refused.
bool RecordWriter::indexedKey(const Record& r, std::string& key, std::string& message) {
  if (r.key.empty()) {
    key = digits(indexedCount_);
    return true;
  }
  uint32_t n = 0;
  if (!parseNumber(r.key, n)) {
    message = "the record number \"" + r.key + "\" is not 1 to 8 digits";
    return false;
  }
  if (n < indexedCount_ && !replace_) {
    message = "record " + std::to_string(n) + " exists (--write replaces it)";
    return false;
  }
  if (n > indexedCount_) {
    message = "record number " + std::to_string(n) + " is past the end: the file has " +
              std::to_string(indexedCount_) + " records, so the next is " + std::to_string(indexedCount_) +
              " (leave the number out to append)";
    return false;
  }
  key = digits(n);
  return true;
}

int RecordWriter::put(const Record& r, std::string& message) {
  std::string indexed;
  // A number refused here returns before a transaction is begun and does not count towards its
  // size.
  if (shape_.indexed && !indexedKey(r, indexed, message)) return 0;
  if (perTransaction_ > 0 && !inTransaction_) {
    if (KVK_BeginTX_fh(handle_) != 0) return fail("cannot begin a transaction: ", message);
    inTransaction_ = true;
    inThisTransaction_ = 0;
    writtenInTransaction_ = 0;
  }
  static const char kNothing = 0;
  const std::string& keyText = shape_.indexed ? indexed : r.key;
  const void* data = r.data.empty() ? &kNothing : r.data.data();
  const void* key = keyText.empty() ? &kNothing : keyText.data();
  const int32_t dataLength = static_cast<int32_t>(r.data.size());
  const int32_t keyLength = static_cast<int32_t>(keyText.size());
  // An indexed file's write stores a numbered record whether it is new or
  // not; the checks above decided which it may be.
  const int32_t result = replace_ || shape_.indexed ? KVK_write(handle_, data, dataLength, key, keyLength)
                                                    : KVK_insert(handle_, data, dataLength, key, keyLength);
  int outcome = 1;
  if (result != 0) {
    const int32_t number = KVK_geterrno();
    if (!refusesRecord(number)) return fail("", message);
    message = lastLibraryError();
    if (number == kv::kErrDuplicateKey) {
      // The key the write was checking when it found the value taken.
      message += " (key " + std::to_string(kv::requireThreadState().keySearch.keyNumber) + ")";
    } else if (number == kv::kErrKeySize) {
      message += " (a key of " + std::to_string(keyLength) + " bytes; the key area holds " +
                 std::to_string(shape_.keyLength) + ")";
    } else if (number == kv::kErrRecordSize && !shape_.dataBlocks) {
      message += " (" + std::to_string(dataLength) + " data bytes; records hold " +
                 std::to_string(shape_.maxRecordLength) + ")";
    }
    outcome = 0;
  } else {
    // Only an append moves the count: replacing record 3 of a file with 5 leaves 5 as the next
    // number.
    if (shape_.indexed && keyText == digits(indexedCount_)) ++indexedCount_;
    if (inTransaction_) {
      ++writtenInTransaction_;
    } else {
      ++written_;
    }
  }
  // Records the library refused count towards the size too. With 100 per transaction and 3 of them
  // refused, the commit adds 97 to the written count. A failed commit turns the outcome into -1
  // even if this record was stored.
  if (inTransaction_ && ++inThisTransaction_ >= perTransaction_) {
    std::string failed;
    if (!finish(failed)) {
      message = failed;
      return -1;
    }
  }
  return outcome;
}

bool RecordWriter::finish(std::string& message) {
  if (!inTransaction_) return true;
  if (KVK_CommitTX_fh(handle_) != 0) {
    fail("cannot commit the transaction: ", message);
    return false;
  }
  inTransaction_ = false;
  written_ += writtenInTransaction_;
  writtenInTransaction_ = 0;
  return true;
}

}  // namespace kvnutil
