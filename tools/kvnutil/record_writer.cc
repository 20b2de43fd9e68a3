#include "tools/kvnutil/record_writer.h"

#include "kvfile32.h"
#include "kvfile32/error.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

RecordWriter::RecordWriter(int32_t handle, const FileShape& shape, bool replace, int32_t perTransaction)
    : handle_(handle), shape_(shape), replace_(replace), perTransaction_(perTransaction) {}

RecordWriter::~RecordWriter() {
  std::string ignored;
  finish(ignored);
}

int RecordWriter::put(const Record& r, std::string& message) {
  if (perTransaction_ > 0 && !inTransaction_) {
    if (KVK_BeginTX_fh(handle_) != 0) {
      message = "cannot begin a transaction: " + lastLibraryError();
      return -1;
    }
    inTransaction_ = true;
    inThisTransaction_ = 0;
  }
  static const char kNothing = 0;
  const void* data = r.data.empty() ? &kNothing : r.data.data();
  const void* key = r.key.empty() ? &kNothing : r.key.data();
  const int32_t dataLength = static_cast<int32_t>(r.data.size());
  const int32_t keyLength = static_cast<int32_t>(r.key.size());
  const int32_t result = replace_ ? KVK_write(handle_, data, dataLength, key, keyLength)
                                  : KVK_insert(handle_, data, dataLength, key, keyLength);
  int outcome = 1;
  if (result != 0) {
    const int32_t number = KVK_geterrno();
    message = lastLibraryError();
    if (number == kv::kErrKeySize) {
      message += " (a key of " + std::to_string(keyLength) + " bytes; the key area holds " +
                 std::to_string(shape_.keyLength) + ")";
    } else if (number == kv::kErrRecordSize && !shape_.dataBlocks) {
      message += " (" + std::to_string(dataLength) + " data bytes; records hold " +
                 std::to_string(shape_.maxRecordLength) + ")";
    }
    outcome = 0;
  } else {
    ++written_;
  }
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
  inTransaction_ = false;
  if (KVK_CommitTX_fh(handle_) != 0) {
    message = "cannot commit the transaction: " + lastLibraryError();
    return false;
  }
  return true;
}

}  // namespace kvnutil
