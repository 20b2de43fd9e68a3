// Selecting a key, and the stored form of keys: built from a record, or
// converted from a value that a caller supplies.
//
// The stored key of key number k has keySize = keyLen + 1 bytes: a length
// byte that counts the bytes carrying the value, then keyLen key bytes. It
// is made of the key's segments in order, each taken from the record's key
// area, its whole data part or one data field, shifted by the segment's
// offset, cut or padded to the segment's length and transformed by the
// segment's flags: accent folding and a case map; bytes that end at the
// first 0x00; reversed order; the top bit of the first byte flipped; every
// byte inverted for a descending segment. Alternate keys end in the 4-byte
// record address, and key 0 of a file with duplicate primary keys in a
// 4-byte counter, so that equal values still give distinct stored keys.
//
// Contract of every function here: it works on `file` with the calling
// thread's key search work area (ThreadState::keySearch), which selectKey
// fills; the caller holds the operationLock of the file's environment, as
// every operation on a file does. No memory is allocated and nothing is
// written outside the buffers named, whatever the record or the tables hold.
#pragma once

#include <cstdint>

#include "kvfile32/thread_state.h"
#include "open_file.h"

namespace kv {

// Segment flags (segFlags) that change the stored bytes of a segment.
enum : uint16_t {
  kSegUpperCase = 0x0002,
  kSegLowerCase = 0x0004,     // not applied together with kSegUpperCase
  kSegFoldAccents = 0x0008,   // applied before the case map
  kSegReverse = 0x0010,
  kSegNullKey = 0x0040,       // segment all segNull: the whole key is null
  kSegNullSingle = 0x0100,    // one-segment key all segNull: the key is null
  kSegReverseToo = 0x0200,    // reverses as 0x0010 does
  kSegEndsAtZero = 0x0400,    // the source ends at its first 0x00
  kSegFlipTopBit = 0x2000,    // top bit of the segment's first stored byte
  kSegReverseMask = kSegReverse | kSegReverseToo,
};

enum : uint8_t {
  kSegDescending = 0x80,      // bit 7 of segLength
  kSegLengthMask = 0x7F,
  kKeyFlagDuplicates = 0x20,  // keyFlags of key 0: duplicate primary keys
  kKeyFlagUnique = 0x01,      // keyFlags of an alternate key: values unique
};

// Whether key 0 of the file admits duplicate primary keys.
inline bool duplicatePrimaryKeys(const OpenFile& file) { return (file.keyFlags[0] & kKeyFlagDuplicates) != 0; }

enum : int32_t {
  kKeySuffixSize = 4,      // record address or duplicate counter
  kKeyRootOffset = 40,     // header offset of keyRoot[0]
  kLengthPrefixed = -1,    // fieldSeparator of files whose fields carry lengths
};

// Fills the work area for key `keyNumber` (-1: the file's currentKey):
// keyNumber, keySize, entrySize, maxEntries (capped at 255), rootField (the
// header offset of the key's root address) and fixedKeys (kFlagAFixedKeys).
// Exported operations check key numbers against lastKey before they select;
// for any other caller a number outside 0..lastKey raises 6, and a key whose
// tables cannot be right (no segments, segments beyond the table, a stored
// key longer than the file's key buffers) raises 12, so that nothing later
// reads a table or a buffer out of range.
void selectKey(OpenFile& file, int32_t keyNumber);

// Whether stored keys of the selected key end in a 4-byte suffix: every
// alternate key (the record address), and key 0 when duplicate primary keys
// are allowed (the counter).
bool selectedKeyHasSuffix(const OpenFile& file);

// The root block address of the selected key from the header copy.
int32_t selectedKeyRoot(const OpenFile& file);

// A run of bytes inside a record buffer.
struct ByteSpan {
  const uint8_t* data;
  int32_t length;
};

// The source of segment `segment` (an index into the segment tables) in the
// record `record`, a buffer of `recordSize` bytes in record-buffer layout
// (byte 0 the key-area length, bit 7 aside; keyLength bytes of key area; a
// length word whose low 15 bits count the data bytes; the data), with the
// segment's offset applied. Lengths the record states are cut to what the
// buffer holds; a missing field gives an empty span. The span points into
// the record.
ByteSpan segmentSource(const OpenFile& file, const uint8_t* record, int32_t recordSize, int32_t segment);

// Data field `field` (1 and up) of a data part: with `separator` -1 the
// fields are length-prefixed (a header byte 0x00..0x7F is the length; 0xF1
// and 0xF2 are followed by a one- or two-byte length; any other header h
// gives (h & 7), plus 1 when (h & 0xF0) is 0x90), otherwise they are
// separated by that byte. Fields past the end of the data are empty.
ByteSpan locateField(const uint8_t* data, int32_t length, int32_t field, int32_t separator);

// Writes the stored key of `record` (as for segmentSource) for the selected
// key into `out` (keySize bytes). Alternate keys get `address` as suffix;
// with `withCounter`, key 0 of a file with duplicate primary keys gets
// duplicateCounter + 1 (the counter itself is not changed). A null key
// (flags 0x0040 and 0x0100) is keySize zero bytes. Never fails.
void buildKey(OpenFile& file, const uint8_t* record, int32_t recordSize, uint8_t* out, int32_t address,
              bool withCounter);

// Turns a caller's key value into stored form in place. `buffer` holds at
// least keySize bytes: byte 0 is the count c, then c value bytes, the values
// of the key's segments in order at full segment length except possibly the
// last one given. Each segment's bytes go through the same steps as in
// buildKey (end at 0x00, accent and case maps, reversal, top-bit flip,
// inversion), so that the bytes given come out exactly as buildKey stores
// them. Bytes after the c value bytes, and value bytes beyond the key's last
// segment, are left as they are.
void convertKey(OpenFile& file, uint8_t* buffer);

// Undoes the reversible steps of a stored key of the selected key in place
// (`key` holds keySize bytes), giving the value as it stood before them:
// inversion and the top-bit flip first, then the reversal, the reverse of
// the order in which they were made. The end at 0x00 and the character maps
// cannot be undone and stay applied. The suffix is left as it is: every
// alternate key has one, key 0 of a file with duplicate primary keys only
// when `withCounter` says so (keys in the tree have it; keys built with
// buildKey without the counter do not). A null key is left as it is.
void unconvertKey(OpenFile& file, uint8_t* key, bool withCounter);

}  // namespace kv
