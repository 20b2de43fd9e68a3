// Writing records into an open file through the library's exports, grouped
// into transactions of a chosen size.
//
// A record the library refuses (a taken unique key, a key or record of the
// wrong size) is the record's fault and the work goes on. Any other failure
// (a write that fails because the disk is full, a read error, a transaction
// that cannot begin or commit) is the file's, and ends the work: the open
// transaction is rolled back, so that what the file holds is what was
// committed before.
//
// Indexed files: a record without a record number is appended; one with the
// number of an existing record replaces it only when replacing is asked
// for; the number just past the last record appends; a higher one is
// refused.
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
  // file itself failed, which ends the work: the open transaction is then
  // rolled back and `failedError` holds the library's error number.
  int put(const Record& record, std::string& message);

  // Commits the open transaction. False with `message` when that fails; the
  // transaction is then rolled back.
  bool finish(std::string& message);

  // Records written and committed (or written outside a transaction), as
  // far as the library reported them stored.
  uint64_t written() const { return written_; }
  int32_t failedError() const { return failedError_; }

 private:
  int fail(const std::string& what, std::string& message);
  bool indexedKey(const Record& record, std::string& key, std::string& message);

  int32_t handle_;
  FileShape shape_;
  bool replace_;
  int32_t perTransaction_;
  bool inTransaction_ = false;
  int32_t inThisTransaction_ = 0;
  uint64_t writtenInTransaction_ = 0;
  uint64_t written_ = 0;
  int32_t failedError_ = 0;
  uint32_t indexedCount_ = 0;  // records of an indexed file
};

// Whether a library error refuses one record (the work may go on) rather
// than failing the file.
bool refusesRecord(int32_t error);

}  // namespace kvnutil
