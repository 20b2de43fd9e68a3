// Records that a copy or a rebuild could not write into the new file, kept
// in a JSON Lines file (the dump format) so that none is lost: the user can
// mend them and load them again.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "tools/kvnutil/record_format.h"

namespace kvnutil {

class RejectFile {
 public:
  // `hostPath` is created at the first record only, readable by its owner
  // only.
  RejectFile(std::string hostPath, const RecordShape& shape) : path_(std::move(hostPath)), shape_(shape) {}

  // Appends the record; false when the file cannot be written.
  bool add(const Record& record);

  const std::string& path() const { return path_; }
  uint64_t count() const { return count_; }
  bool failed() const { return failed_; }

 private:
  std::string path_;
  RecordShape shape_;
  std::ofstream out_;
  uint64_t count_ = 0;
  bool failed_ = false;
};

}  // namespace kvnutil
