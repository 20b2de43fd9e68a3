// Writing records into an open file through the library's exports, grouped
// into transactions of a chosen size.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvnutil/file_shape.h"
#include "tools/kvnutil/record_format.h"

namespace kvnutil {

class RecordWriter {
 public:
  // `handle` names a file open for writing in the calling thread.
  // `replace`: KVK_write (insert, or replace the record with the same
  // primary key) instead of KVK_insert. `perTransaction`: records per
  // transaction, 0 for none.
  RecordWriter(int32_t handle, const FileShape& shape, bool replace, int32_t perTransaction);
  // Commits what is still open.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Writes one record. Returns 1 when it was written; 0 when the library
  // refused this record (`message` says why; the file goes on); -1 when the
  // file itself failed (a transaction could not begin or commit), which
  // ends the work.
  int put(const Record& record, std::string& message);

  // Commits the open transaction. False with `message` when that fails.
  bool finish(std::string& message);

  uint64_t written() const { return written_; }

 private:
  int32_t handle_;
  FileShape shape_;
  bool replace_;
  int32_t perTransaction_;
  bool inTransaction_ = false;
  int32_t inThisTransaction_ = 0;
  uint64_t written_ = 0;
};

}  // namespace kvnutil
