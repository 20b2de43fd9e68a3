#include "tools/kvnutil/reject_file.h"

#include "tools/kvnutil/host_file.h"

namespace kvnutil {

bool RejectFile::add(const Record& record) {
  if (!out_.is_open() && !failed_) {
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) failed_ = true;
    // The records may come from a file few people may read.
    if (!failed_) makePrivate(path_);
  }
  if (failed_) return false;
  out_ << formatRecord(record, Format::JsonLines, shape_) << '\n';
  out_.flush();
  if (!out_) {
    failed_ = true;
    return false;
  }
  ++count_;
  return true;
}

}  // namespace kvnutil
