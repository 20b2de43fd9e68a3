// The dump formats: one record per line as JSON, as CSV or as hex, written
// by dump and read back by load.
//
//   JSON Lines  {"key": "C0001", "fields": ["Smith", "London"]}
//               {"key": "C0002", "data": {"hex": "00ff"}}
//   CSV         C0001,Smith,London
//   hex         4330303031 536d697468
//
// A record is its key area (the bytes of the key value it was written with)
// and its data part. When the file's records have a field separator the data
// part is shown as its fields, split at the separator and joined again by
// load; otherwise as one value. Files of keys only show the key alone. Text and byte escapes as in byte_text.h: in
// CSV every cell is escaped text; in hex a record is the key's hex digits, a
// blank and the data's hex digits, "-" standing for no bytes. Every format
// gives back exactly the bytes that were dumped.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace kvnutil {

enum class Format { JsonLines, Csv, Hex };

// "jsonl" (also "json"), "csv", "hex".
bool parseFormat(const std::string& name, Format& format);
const char* formatName(Format format);

struct Record {
  std::string key;   // key area bytes
  std::string data;  // data part bytes
};

// How a file's data part divides into fields.
struct RecordShape {
  bool fields = false;  // the records have a field separator
  char separator = 0;
  bool keysOnly = false;  // the records have no data part: only the key is shown
};

// One record in a format, without the line end.
std::string formatRecord(const Record& record, Format format, const RecordShape& shape);

// The record of one record's text. False with `error` for text that does not
// follow the format.
bool parseRecord(const std::string& text, Format format, const RecordShape& shape, Record& record,
                 std::string& error);

// Reads the texts of records from a stream: a line each; in CSV a quoted cell
// may run over several lines. Lines that are empty are skipped.
class RecordInput {
 public:
  RecordInput(std::istream& in, Format format) : in_(in), format_(format) {}

  // The next record's text and the number of its first line; false at the
  // end of the input.
  bool next(std::string& text, uint64_t& line);
  // Bytes consumed so far (for progress).
  uint64_t bytesRead() const { return bytes_; }
  // Whether reading stopped because of a read error rather than the end.
  bool failed() const { return in_.bad(); }

 private:
  std::istream& in_;
  Format format_;
  uint64_t line_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace kvnutil
