/*
 * Turns records into one line of JSON, CSV or hex, and turns such text back into the same bytes.
 * formatRecord and parseRecord switch on the format and leave the byte escapes to byte_text.h; a
 * data part with a separator is split into fields on the way out and joined on the way in. A
 * parser that returns false gives its reason in the error string and may have filled part of the
 * record. RecordInput cuts a stream into the texts that parseRecord takes, so its view of where a
 * CSV record ends must agree with the quoting that csvCells accepts.
 */
#include "tools/kvnutil/record_format.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kvnutil/byte_text.h"

namespace kvnutil {

namespace {

using Json = nlohmann::ordered_json;

// Empty data gives no fields at all, while data of just one separator gives two empty ones. With
// '|', "a|b||c" gives a, b, an empty field and c. joinFields undoes each of these cases, which is
// what brings the data back unchanged.
std::vector<std::string> splitFields(const std::string& data, char separator) {
  std::vector<std::string> fields;
  if (data.empty()) return fields;
  size_t start = 0;
  for (;;) {
    const size_t end = data.find(separator, start);
    if (end == std::string::npos) {
      fields.push_back(data.substr(start));
      return fields;
    }
    fields.push_back(data.substr(start, end - start));
    start = end + 1;
  }
}

// A list of one empty field joins to the same empty data as an empty list.
std::string joinFields(const std::vector<std::string>& fields, char separator) {
  std::string data;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) data.push_back(separator);
    data += fields[i];
  }
  return data;
}

// Escapes first and quotes second; reading undoes the two in reverse order, csvCells before
// unescapeBytes. The quotes of a cell are doubled, so x"y goes out as "x""y".
std::string csvCell(const std::string& bytes) {
  const std::string text = escapeBytes(bytes);
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Undoes the quoting only: the cells still hold their escapes. Success always leaves at least one
// cell, because even empty text pushes an empty one, and a trailing comma opens a last empty cell,
// so "a," gives two.
bool csvCells(const std::string& text, std::vector<std::string>& cells, std::string& error) {
  cells.clear();
  size_t i = 0;
  for (;;) {
    std::string cell;
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) {
          error = "a quoted cell has no closing quote";
          return false;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cell.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell.push_back(text[i++]);
      }
      // Only a comma or the end of the text may follow a closing quote. The cell is not in the
      // list yet, hence the 1 added to the size to name it.
      if (i < text.size() && text[i] != ',') {
        error = "text after the closing quote of cell " + std::to_string(cells.size() + 1);
        return false;
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') {
          error = "a quote inside unquoted cell " + std::to_string(cells.size() + 1);
          return false;
        }
        cell.push_back(text[i++]);
      }
    }
    cells.push_back(cell);
    if (i >= text.size()) return true;
    ++i;  // the comma
  }
}

// Key and data are both optional; a missing member leaves the empty bytes that parseRecord set.
bool parseJsonRecord(const std::string& text, const RecordShape& shape, Record& r, std::string& error) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's own text names its internals; the place is what helps.
    error = "not valid JSON (at character " + std::to_string(e.byte) + ")";
    return false;
  }
  if (!j.is_object()) {
    error = "expected an object {\"key\": ..., \"data\": ...}";
    return false;
  }
  // Refusing unknown members keeps a misspelt name from loading as a record that silently lacks
  // its data.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "key" && it.key() != "data" && it.key() != "fields") {
      error = "unknown member \"" + it.key() + "\"";
      return false;
    }
  }
  std::string why;
  if (j.contains("key") && !bytesFromJson(j["key"], r.key, why)) {
    error = "key: " + why;
    return false;
  }
  if (shape.keysOnly && (j.contains("data") || j.contains("fields"))) {
    error = "this file keeps keys only: give just \"key\"";
    return false;
  }
  if (j.contains("data") && j.contains("fields")) {
    error = "give \"data\" or \"fields\", not both";
    return false;
  }
  if (j.contains("data")) {
    if (!bytesFromJson(j["data"], r.data, why)) {
      error = "data: " + why;
      return false;
    }
  } else if (j.contains("fields")) {
    // A list can be joined only with a separator. The reverse is allowed: "data" is accepted for a
    // file with fields too, and its bytes are then taken as they are, separators included.
    if (!shape.fields) {
      error = "fields: this file's records have no field separator; give \"data\"";
      return false;
    }
    const Json& list = j["fields"];
    if (!list.is_array()) {
      error = "fields: expected a list";
      return false;
    }
    std::vector<std::string> fields;
    for (size_t i = 0; i < list.size(); ++i) {
      std::string field;
      if (!bytesFromJson(list[i], field, why)) {
        error = "fields[" + std::to_string(i) + "]: " + why;
        return false;
      }
      // Joined as it is, such a field would come back as two: with '|', the one field a|b would be
      // dumped as a and b.
      if (field.find(shape.separator) != std::string::npos) {
        error = "fields[" + std::to_string(i) + "]: holds the field separator";
        return false;
      }
      fields.push_back(field);
    }
    r.data = joinFields(fields, shape.separator);
  }
  return true;
}

// The first cell is the key and the others make the data part. With the separator '|', K1,a,b,,c
// gives the data a|b||c; without a separator a second cell is the whole data and a third is an
// error.
bool parseCsvRecord(const std::string& text, const RecordShape& shape, Record& r, std::string& error) {
  std::vector<std::string> cells;
  if (!csvCells(text, cells, error)) return false;
  if (shape.keysOnly && cells.size() > 1) {
    error = std::to_string(cells.size()) + " cells; this file keeps keys only";
    return false;
  }
  if (!shape.fields && cells.size() > 2) {
    error = std::to_string(cells.size()) + " cells; this file's records have no field separator: key,data";
    return false;
  }
  std::vector<std::string> bytes(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string why;
    if (!unescapeBytes(cells[i], bytes[i], why)) {
      error = "cell " + std::to_string(i + 1) + ": " + why;
      return false;
    }
    // Tested on the unescaped bytes, since an escape can yield the separator without showing it in
    // the text. Cell 0 is exempt because a key is not split into fields.
    if (i > 0 && shape.fields && bytes[i].find(shape.separator) != std::string::npos) {
      error = "cell " + std::to_string(i + 1) + ": holds the field separator";
      return false;
    }
  }
  // csvCells never succeeds without a cell, so bytes[0] exists. A line with the key alone ends up
  // with empty data in either shape.
  r.key = bytes[0];
  bytes.erase(bytes.begin());
  r.data = shape.fields ? joinFields(bytes, shape.separator) : (bytes.empty() ? std::string() : bytes[0]);
  return true;
}

// Each side is either "-" or at least one pair of digits, so "4b -" is the key K without data, and
// a side left blank is refused.
bool parseHexRecord(const std::string& text, const RecordShape& shape, Record& r, std::string& error) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos || text.find(' ', blank + 1) != std::string::npos) {
    error = "expected the key's hex digits, one blank and the data's hex digits (\"-\" for none)";
    return false;
  }
  const std::string key = text.substr(0, blank);
  const std::string data = text.substr(blank + 1);
  if (shape.keysOnly && data != "-") {
    error = "this file keeps keys only: the data must be \"-\"";
    return false;
  }
  if (!(key == "-" || (!key.empty() && fromHex(key, r.key)))) {
    error = "key: expected an even number of hex digits or \"-\"";
    return false;
  }
  if (!(data == "-" || (!data.empty() && fromHex(data, r.data)))) {
    error = "data: expected an even number of hex digits or \"-\"";
    return false;
  }
  return true;
}

}  // namespace

// An unknown name leaves format as it was.
bool parseFormat(const std::string& name, Format& format) {
  if (name == "jsonl" || name == "json") {
    format = Format::JsonLines;
  } else if (name == "csv") {
    format = Format::Csv;
  } else if (name == "hex") {
    format = Format::Hex;
  } else {
    return false;
  }
  return true;
}

// Gives a name that parseFormat reads back. The return after the switch serves a value outside the
// enumerators.
const char* formatName(Format format) {
  switch (format) {
    case Format::JsonLines: return "jsonl";
    case Format::Csv: return "csv";
    case Format::Hex: return "hex";
  }
  return "?";
}

std::string formatRecord(const Record& r, Format format, const RecordShape& shape) {
  switch (format) {
    case Format::JsonLines: {
      // The ordered JSON type keeps members as inserted, so the key comes first in the line.
      Json j = Json::object();
      j["key"] = bytesToJson(r.key);
      if (shape.keysOnly) {
        // no data part
      } else if (shape.fields) {
        Json list = Json::array();
        for (const std::string& field : splitFields(r.data, shape.separator)) list.push_back(bytesToJson(field));
        j["fields"] = list;
      } else {
        j["data"] = bytesToJson(r.data);
      }
      return j.dump();
    }
    case Format::Csv: {
      std::string line = csvCell(r.key);
      if (shape.keysOnly) {
        // no data part
      } else if (shape.fields) {
        // Empty data adds no cell here, so the line is the key alone; the branch for a single
        // value writes its comma even then, as in "K,".
        for (const std::string& field : splitFields(r.data, shape.separator)) line += "," + csvCell(field);
      } else {
        line += "," + csvCell(r.data);
      }
      // An empty line would be skipped when read back.
      return line.empty() ? "\"\"" : line;
    }
    case Format::Hex:
      // The data goes out whole, with its separators, whatever the shape. The "-" keeps either
      // side from being empty, which parseHexRecord would refuse.
      return (r.key.empty() ? "-" : toHex(r.key)) + " " + (r.data.empty() ? "-" : toHex(r.data));
  }
  return std::string();
}

bool parseRecord(const std::string& text, Format format, const RecordShape& shape, Record& r,
                 std::string& error) {
  // The JSON and hex parsers do not touch a part the text leaves out, so without this reset a
  // reused record would keep bytes of the one before.
  r = Record();
  switch (format) {
    case Format::JsonLines: return parseJsonRecord(text, shape, r, error);
    case Format::Csv: return parseCsvRecord(text, shape, r, error);
    case Format::Hex: return parseHexRecord(text, shape, r, error);
  }
  return false;
}

// Sets text and line only when it finds a record. False covers the end and a read error alike;
// failed() tells them apart.
bool RecordInput::next(std::string& text, uint64_t& line) {
  std::string piece;
  for (;;) {
    if (!std::getline(in_, piece)) return false;
    ++line_;
    // The added 1 stands for the newline that getline removes. A '\r' is counted as well, since it
    // is stripped only afterwards.
    bytes_ += piece.size() + 1;
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (!piece.empty()) break;
  }
  text = piece;
  line = line_;
  if (format_ != Format::Csv) return true;
  // A quoted cell that runs on: an odd number of quotes so far.
  size_t quotes = 0;
  // A doubled quote adds two and leaves the parity alone, so an odd count means an open cell. The
  // line b,"two has one quote and pulls in the next line; lines" makes it two and ends the loop.
  for (char c : text) quotes += c == '"';
  // If the input ends with the count still odd, the text is returned as it stands and csvCells
  // refuses it.
  while (quotes % 2 == 1 && std::getline(in_, piece)) {
    ++line_;
    bytes_ += piece.size() + 1;
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    // An empty line inside an open cell is kept as a newline, unlike one between records. A "\r\n"
    // inside a cell becomes a plain "\n".
    text += "\n" + piece;
    for (char c : piece) quotes += c == '"';
  }
  return true;
}

}  // namespace kvnutil
