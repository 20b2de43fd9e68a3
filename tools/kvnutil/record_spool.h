// A temporary file of records: written once, then read back in the same
// order. A rebuild gathers the records of its scan here before it writes
// them into the new file, so that memory does not grow with the file.
//
// Each record is stored as its key length (4 bytes, big-endian), its key,
// its data length (4 bytes) and its data. The file is removed when the
// spool ends.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "tools/kvnutil/record_format.h"

namespace kvnutil {

class RecordSpool {
 public:
  RecordSpool() = default;
  ~RecordSpool();
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  // Creates the spool file `hostPath` (replacing a leftover one). False when
  // it cannot be created.
  bool create(const std::string& hostPath);
  // Appends a record; false when writing fails.
  bool add(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength);
  // Ends writing and starts reading from the first record.
  bool rewind();
  // 1 with the next record, 0 at the end, -1 when the spool is damaged or
  // cannot be read.
  int next(Record& record);

  uint64_t count() const { return count_; }

 private:
  std::string path_;
  std::fstream file_;
  uint64_t count_ = 0;
};

}  // namespace kvnutil
