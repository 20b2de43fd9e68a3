// The key segment descriptors of a keyed file and the values derived from
// them and from the header at open.
//
// The descriptor table is a list of 4-byte entries: 32 in the header (bytes
// 104..231) and, when kFlagADescriptorExtension is set, 64 more at file
// offset 256. It ends at the first entry whose first byte is 255. A segment entry defines
// the next segment of a key (key number and offset bits 8..11 in byte 0,
// field in byte 1, offset bits 0..7 in byte 2, length and descending bit in
// byte 3); an attribute entry (first byte 254) adds flags and a null
// character to the segment entry just before it. The segments of one key
// stand together and keys come in ascending order.
//
// Everything read from a file is checked before it is used: a table that
// breaks these rules, or describes a key longer than a stored key can be,
// is refused with error 12 rather than loaded.
#pragma once

#include <cstdint>
#include <functional>

#include "open_file.h"
#include "platform/file.h"

namespace kv {

enum : int32_t {
  kDescriptorEntrySize = 4,
  kMaxDescriptorEntries = 96,  // 32 in the header, 64 in the extension
  // The assembled table always carries one entry more than the file can,
  // holding the end mark 255, so that a walk never runs off its end.
  kDescriptorTableBytes = (kMaxDescriptorEntries + 1) * kDescriptorEntrySize,
  kDescriptorAttribute = 254,
  kDescriptorEnd = 255,
  kMaxStoredKeyLength = 255,  // keyLen is one byte, as is a stored key's length byte
  kMaxKeyAreaLength = 127,    // a record's key-area length byte has 7 bits
  kExtensionReadRetries = 40,
  kExtensionRetryPauseMs = 50,
};

// Segment attribute bits with a meaning for the whole key.
enum : uint16_t {
  kSegUniqueKey = 0x0001,       // alternate key: a second equal value is refused
  kSegDuplicatesAllowed = 0x0020,  // key 0, first segment: duplicate primary keys
  kSegAutoSequenceMask = 0x0200 | 0x0800 | 0x1000,  // takes automatic sequence values
};

// Key field numbers of a segment entry.
enum : uint8_t { kFieldKeyArea = 255, kFieldWholeData = 0 };

// The table of one file, with the end mark after its last possible entry.
struct DescriptorTable {
  uint8_t bytes[kDescriptorTableBytes];
};

// Builds the table from the header's 128 descriptor bytes and, when
// `extension` is not null, the 256 bytes of the extension.
void assembleDescriptorTable(const uint8_t* header, const uint8_t* extension, DescriptorTable& table);

// Reads a descriptor extension into a 256-byte buffer; returns the bytes
// read, or -1 when the read reports an error.
using ExtensionRead = std::function<int64_t(uint8_t* buffer, uint32_t length)>;
// Waits between two tries of a failed extension read.
using RetryPause = std::function<void()>;

// Reads the table of a file whose 256-byte header is `header`: the header's
// entries, and, with kFlagADescriptorExtension, the extension through
// `read`. A read that reports an error is tried again up to 40 times, with `pause` before
// each try; a short read, or a 41st failure, raises error 1.
void readDescriptorTableWith(const uint8_t* header, const ExtensionRead& read, const RetryPause& pause,
                             DescriptorTable& table);

// The same over an open file: the extension is read at file offset 256 of
// `fd` and the pause is 50 ms.
void readDescriptorTable(kvp::FileDesc fd, const uint8_t* header, DescriptorTable& table);

// One segment of a key as the open file keeps it.
struct SegmentDescription {
  uint8_t field = 0;    // 255 key area, 0 whole data part, n data field n
  uint16_t offset = 0;  // 12 bits
  uint8_t length = 0;   // raw descriptor byte: bits 0..6 length, bit 7 descending
  uint16_t flags = 0;   // attribute flags, 0 without an attribute entry
  uint8_t nullChar = 0;
};

// The keys of a file, decoded from its descriptor table.
struct KeyDescriptions {
  int32_t segmentCount = 0;
  SegmentDescription segments[kMaxSegments];
  uint8_t keyLen[kMaxKeys] = {};
  uint8_t keyFlags[kMaxKeys] = {};
  uint8_t keySegCount[kMaxKeys] = {};
  int32_t keyFirstSeg[kMaxKeys] = {};
  int32_t keyBufSize = 0;   // largest 5 + sum of segment lengths over all keys
  int32_t lastKey = 0;      // highest key of the run of defined keys from key 0
  int32_t autoSegment = -1; // last segment taking automatic sequence values
  bool implicitKey = false; // the table's first entry was empty (one key of keyLength)
};

// Decodes a descriptor table. `keyLength` is the header's key area length,
// which the empty-first-descriptor form uses as the length of its one key.
// Raises error 12 for: a key number below the key before it; a key whose
// stored length (segment lengths plus the 4-byte suffix of alternate keys
// and of duplicate primary keys) exceeds 255; no segment for key 0; an
// empty first descriptor with a key area longer than 127 bytes.
void decodeKeyDescriptors(const DescriptorTable& table, int32_t keyLength, KeyDescriptions& out);

// maxRecordLength + keyLength + 3, plus 4 with data blocks (kFlagADataBlocks),
// plus 1 for compressed records (kFlagBCompressed); at least 5.
int32_t recordBufferSize(int32_t maxRecordLength, int32_t keyLength, uint8_t flagsA, uint8_t flagsB);

// Fills the key part of an OpenFile being opened from its header copy
// (file.header must already hold the 256 bytes read) and descriptor table:
// maxRecordLength, keyLength, recordBufSize, keyBufSize, lastKey, the key
// tables (keyLen, keyFlags, keySegCount, keyFirstSeg), the segment tables
// (segField, segOffset, segLength, segFlags, segNull; unused entries 0) and
// autoSegment. Raises error 12 as decodeKeyDescriptors does, and also for a
// header key area longer than 127 bytes (a record could not say how much of
// it is used).
void loadKeyTables(OpenFile& file, const DescriptorTable& table);

// The largest size of one segment file of a file with data blocks and no
// segment files yet: U x N + 512 with U = blockSize x (blockSize - 6) and
// N = (M x 1048576 - 512) / U, at least 1; M is maxMegabytes, 2000 when 0.
// The result is capped at kMaxFileEnd: offsets from 2 GiB up are where the
// file's locks live, and block addresses have 31 bits.
enum : int64_t { kMaxFileEnd = 0x7FFF0000 };
int64_t maximumSegmentSize(int32_t blockSize, int32_t maxMegabytes);

// Fills the storage values of an OpenFile being opened from its header
// copy: blockSize, segUnit (blockSize - 6 with data blocks, else 0),
// fillLimit (fillPercent x segUnit / 100), fieldSeparator (138, byte 247
// with kFlagASeparatorByte, -1 with kFlagANoSeparator) and segmentSize
// (the keyed file's length `fileLength` when lastSegment is not 0, else the
// maximum segment size with data blocks, else 0 = no limit; capped at
// kMaxFileEnd). Raises error 5 for a block size code above 127, 9 for data
// blocks larger than kMaxDataBlockSize.
void loadStorageValues(OpenFile& file, int32_t maxMegabytes, int64_t fileLength);

}  // namespace kv
