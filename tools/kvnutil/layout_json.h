// Layout files: the JSON form of a new file's description.
//
// A keyed file:
//   {"kind": "keyed", "blockSize": 4096, "dataBlocks": true,
//    "maxRecordLength": 200, "keyLength": 10, "maxRecords": 0,
//    "fillPercent": 80, "compressed": false, "separator": "default",
//    "fixedKeys": false, "counterCheck": false, "duplicatePrimaryKeys": false,
//    "keys": [{"unique": false, "segments": [{"field": "key", "offset": 0,
//              "length": 10, "descending": false, "flags": ["upper-case"],
//              "nullChar": 0}]}],
//    "dictionary": [["CUSTOMER", "NUMBER", "NAME"]],
//    "protection": {"mode": 1, "password": "secret"}}
// An indexed file:
//   {"kind": "indexed", "recordLength": 80, "maxRecords": 0}
//
// Every member is optional and defaults as kv::FileLayout does; members that
// are not known are refused, so that a misspelt name is not silently
// ignored. "separator" is "default" (byte 138), "none", a byte number or a
// one-character text. A segment's "field" is "key" (the record key area),
// "data" (the whole data part) or a field number 1..254. "flags" is a
// number, or a list of flag names and numbers (numbers may be texts such as
// "0x0400"). Texts are UTF-8 and are stored as Windows-1252. The password
// may be left out of the file and given on the command line instead.
//
// Errors name the member at fault with its path, as in
// "keys[1].segments[0].length: 300 is outside 1..127".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "kvfile32/storage/file_layout.h"

namespace kvnutil {

struct ToolLayout {
  bool indexed = false;
  kv::FileLayout keyed;        // keyed files
  int32_t recordLength = 0;    // indexed files: bytes per record
  uint32_t maxRecords = 0;     // indexed files: 0 = no limit
};

// Parses a layout file's text. False with `error` (naming the member) when
// the text is not JSON or a member has the wrong type, an unknown name or a
// value out of its range. The remaining checks are checkLayout's.
bool parseLayout(const std::string& text, ToolLayout& layout, std::string& error);

// The layout file form of a layout, member by member; the password is never
// written (a protected layout shows only its mode).
nlohmann::ordered_json layoutToJson(const ToolLayout& layout);

// The names of segment flags, for layouts and descriptions.
struct SegmentFlagName {
  uint16_t bit;
  const char* name;
  const char* meaning;
};

// A flag set as a list: a name for each named bit, "0xNNNN" for the rest.
nlohmann::ordered_json segmentFlagsToJson(uint16_t flags);
// The same as one text ("upper-case fold-accents"), "-" for none.
std::string segmentFlagsText(uint16_t flags);

}  // namespace kvnutil
