// Reading the records of an open file through the library's exports, in the
// order of a key or in the physical order of the data blocks, from and to a
// key value.
//
// The key of a record is the key value it was written with: in files with a
// data part the bytes of the key area that the record uses; in files of
// keys only the primary key's value; in indexed files the record number as
// 8 digits. The data part of an indexed record is shown without the zero
// bytes that pad it to the record length (a write pads it again).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_shape.h"
#include "tools/kvnutil/record_format.h"

namespace kvnutil {

class RecordCursor {
 public:
  // `handle` names a file open in the calling thread.
  RecordCursor(int32_t handle, const FileShape& shape, const Selection& selection);

  // Checks the selection against the file and positions before the first
  // record. False with `message` when the selection does not suit the file
  // or the library refuses.
  bool start(std::string& message);

  // 1 with the next record, 0 at the end of the selection, -1 with `message`
  // when a read fails.
  int next(Record& record, std::string& message);

 private:
  bool pastEnd(std::string& message, bool& past);
  int readInto(int32_t mode, int32_t& length, std::string& message);

  int32_t handle_;
  FileShape shape_;
  Selection selection_;
  int32_t mode_ = 1;          // read mode of the next read: 1 current, 2 next
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> key_;  // work area for keys
  std::string adjustedTo_;    // `to` in the stored form of the key
  uint32_t toNumber_ = 0;     // indexed files
};

}  // namespace kvnutil
