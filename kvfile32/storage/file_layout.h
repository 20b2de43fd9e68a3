// The description of a new keyed file, from which the file creator builds
// its head, and the check that refuses a description the file format cannot
// hold or the library could not work with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Where records keep their field separator.
enum class SeparatorKind {
  Default,  // byte 138
  None,     // records have no separator
  Byte,     // FileLayout::separatorByte
};

// One segment of a key.
struct SegmentLayout {
  uint8_t field = 255;     // 255 record key area, 0 whole data part, n data field n
  uint16_t offset = 0;     // bytes of the source skipped, 0..4095
  uint8_t length = 0;      // 1..127
  bool descending = false;
  // Attribute flags of the segment (case maps, reversal, null tests,
  // automatic sequence). The two bits with a meaning for the whole key are
  // set by the creator from KeyLayout::unique and
  // FileLayout::duplicatePrimaryKeys and must not be given here.
  uint16_t flags = 0;
  uint8_t nullChar = 0;
};

struct KeyLayout {
  std::vector<SegmentLayout> segments;
  bool unique = false;  // alternate keys: refuse a second record with an equal value
};

// Access protection, stored as the dictionary entry "EXT".
struct ProtectionLayout {
  bool enabled = false;
  // 0 password required; 1 read-only without it; 2 and 3 as 0 and 1 with
  // enciphered key and data blocks.
  uint8_t mode = 0;
  std::string password;  // 1..8 characters
};

// A dictionary entry: its fields in order; the first is the entry's name.
using DictionaryEntry = std::vector<std::string>;

struct FileLayout {
  int32_t blockSize = 1024;  // 1 KiB to 128 KiB in steps of 1 KiB
  bool dataBlocks = true;    // records in data blocks, tracked by block maps
  int32_t maxRecordLength = 0;  // largest data part, 0..32767; 0 = keys only
  int32_t keyLength = 0;        // record key area, 0..127 bytes
  uint32_t maxRecords = 0;      // 0 = no limit
  int32_t fillPercent = 0;      // data blocks only: 0..99
  bool compressed = false;      // data blocks only: records stored compressed
  SeparatorKind separator = SeparatorKind::Default;
  uint8_t separatorByte = 0;    // with SeparatorKind::Byte
  bool fixedKeys = false;       // every key segment padded to its full length
  bool counterCheck = false;    // the counter check (kFlagACounterCheck)
  bool duplicatePrimaryKeys = false;
  // keys[k] describes key k (at most 16). Empty: the file has one key, key 0,
  // made of the whole record key area (keyLength bytes).
  std::vector<KeyLayout> keys;
  std::vector<DictionaryEntry> dictionary;
  ProtectionLayout protection;
};

// The outcome of a check or a creation: 0, or an error number with a
// message that names the field at fault.
struct LayoutResult {
  int32_t error = 0;
  std::string message;
  bool ok() const { return error == 0; }
};

// Checks a layout completely. Error numbers: 7 for sizes and settings
// (block size, fill percent, compression, maxRecords, dictionary,
// protection), 13 for maxRecordLength, 12 for the key area and every key and
// segment fault, 6 for more than 16 keys.
LayoutResult checkLayout(const FileLayout& layout);

// The descriptor entries a valid layout needs (segment entries and
// attribute entries); more than 32 need the extension at file offset 256.
int32_t descriptorEntryCount(const FileLayout& layout);

// The attribute flags written for segment `segment` of key `key`: the
// segment's own flags with the key-wide bits the layout asks for.
uint16_t segmentAttributeFlags(const FileLayout& layout, int32_t key, int32_t segment);

}  // namespace kv
