/*
 * Makes stored keys from records and converts key values to and from their stored form. selectKey
 * has to run first: it checks the tables of one key number and fills the search area that building
 * and converting read. buildKey then takes each segment's bytes from segmentSource, which may call
 * locateField to find a field in the data, and maps, reverses or inverts them so that comparing
 * unsigned bytes gives the key order. convertKey applies such steps to a key value already in a
 * buffer, and unconvertKey takes back those that can be undone.
 */
#include "kvfile32/keys/key_build.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/char_tables.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"

namespace kv {

namespace {

// The top bit of a record's data length word is not part of the length and is masked off.
enum : int32_t { kLengthWordSize = 2, kDataLengthMask = 0x7FFF };

enum : uint8_t {
  kFieldHeaderByte = 0xF1,  // the next byte is the length
  kFieldHeaderWord = 0xF2,  // the next two bytes are the length
};

// Writes into a key buffer of `size` bytes; positions beyond it are dropped,
// so that tables that promise less than they describe cannot overrun it.
struct KeyWriter {
  uint8_t* out;
  int32_t size;
  void put(int32_t pos, uint8_t b) {
    if (pos >= 0 && pos < size) out[pos] = b;
  }
  void fill(int32_t pos, int32_t n, uint8_t b) {
    for (int32_t j = 0; j < n; ++j) put(pos + j, b);
  }
  // Goes through put byte by byte, so a number that straddles the end of the buffer is cut there.
  void putBE32At(int32_t pos, uint32_t v) {
    put(pos, static_cast<uint8_t>(v >> 24));
    put(pos + 1, static_cast<uint8_t>(v >> 16));
    put(pos + 2, static_cast<uint8_t>(v >> 8));
    put(pos + 3, static_cast<uint8_t>(v));
  }
  void clear() { std::memset(out, 0, static_cast<size_t>(size)); }
};

// Accents are folded before the case changes: 0xE9 with folding and upper case becomes 'e', then
// 'E'. If both case flags are set, upper case wins.
uint8_t mapByte(uint8_t b, uint16_t flags) {
  if (flags & kSegFoldAccents) b = foldAccentKey(b);
  if (flags & kSegUpperCase) {
    b = toUpperKey(b);
  } else if (flags & kSegLowerCase) {
    b = toLowerKey(b);
  }
  return b;
}

void reverseBytes(uint8_t* p, int32_t n) {
  for (int32_t a = 0, z = n - 1; a < z; ++a, --z) {
    const uint8_t t = p[a];
    p[a] = p[z];
    p[z] = t;
  }
}

int32_t segmentLength(const OpenFile& file, int32_t seg) { return file.segLength[seg] & kSegLengthMask; }
// Serves both as the mask XORed onto value bytes and as the padding byte. In a descending segment
// the padding is 0xFF, an inverted 0x00, so padding sorts in the same direction as the value.
uint8_t segmentFill(const OpenFile& file, int32_t seg) {
  return (file.segLength[seg] & kSegDescending) ? 0xFF : 0x00;
}

// The number of value bytes at the front of a stored key.
int32_t valueBytes(const OpenFile& file, const KeySearchArea& ks, const uint8_t* key, bool withCounter) {
  // The length byte also counts the suffix, which is not segment data and is taken off first. The
  // result is then held between 0 and the key length, so a length byte of 255 or one smaller than
  // the suffix does no harm to the loops that use it.
  int32_t n = key[0];
  const bool suffix = ks.keyNumber != 0 || (withCounter && (file.keyFlags[0] & kKeyFlagDuplicates));
  if (suffix) n -= kKeySuffixSize;
  if (n > ks.keySize - 1) n = ks.keySize - 1;
  return n < 0 ? 0 : n;
}

}  // namespace

// Makes `keyNumber` the selected key, with -1 standing for the file's current key. All checks come
// before the first write, so an error leaves the previous selection as it was.
void selectKey(OpenFile& file, int32_t keyNumber) {
  KeySearchArea& ks = keySearchArea();
  const int32_t k = keyNumber == -1 ? file.currentKey : keyNumber;
  // The file's own last key number is capped by the table size, so it cannot lead to an index past
  // the key arrays.
  const int32_t last = file.lastKey < kMaxKeys - 1 ? file.lastKey : kMaxKeys - 1;
  if (k < 0 || k > last) raise(kErrKeyNumber);
  const int32_t count = file.keySegCount[k];
  const int32_t first = file.keyFirstSeg[k];
  if (count == 0 || first < 0 || first + count > kMaxSegments) raise(kErrKeySize);
  const int32_t keyLen = file.keyLen[k];
  if (keyLen + 1 > file.keyBufSize) raise(kErrKeySize);
  ks.keyNumber = k;
  // One byte more than the key for its length byte. With a key length of 10 the stored key takes
  // 11 bytes and an entry 15, and a 512-byte block holds (512 - 6) / 15 = 33 entries.
  ks.keySize = keyLen + 1;
  ks.entrySize = keyLen + kEntryOverhead;
  ks.maxEntries = keyBlockCapacity(file.blockSize, ks.entrySize);
  ks.rootField = kKeyRootOffset + 4 * k;
  ks.fixedKeys = (file.flagsA & kFlagAFixedKeys) != 0;
}

// Keys other than 0 end in the record address; key 0 ends in a counter, and only if it allows
// duplicates.
bool selectedKeyHasSuffix(const OpenFile& file) {
  const KeySearchArea& ks = keySearchArea();
  return ks.keyNumber != 0 || (file.keyFlags[0] & kKeyFlagDuplicates) != 0;
}

int32_t selectedKeyRoot(const OpenFile& file) { return getBE32s(file.header + keySearchArea().rootField); }

// Finds field `field`, counted from 1, in length-prefixed or separated data. A field that is not
// there gives an empty span, not an error, so the segment is built as if its value were empty.
ByteSpan locateField(const uint8_t* data, int32_t length, int32_t field, int32_t separator) {
  const ByteSpan empty{data, 0};
  if (field < 1 || length <= 0) return empty;
  if (separator == kLengthPrefixed) {
    int32_t pos = 0;
    for (int32_t f = 1;; ++f) {
      if (pos >= length) return ByteSpan{data + length, 0};
      const uint8_t h = data[pos++];
      int32_t n;
      if (h <= 0x7F) {
        n = h;
      } else if (h == kFieldHeaderByte) {
        n = pos < length ? data[pos] : 0;
        pos += 1;
      } else if (h == kFieldHeaderWord) {
        n = pos + 1 < length ? getBE16(data + pos) : 0;
        pos += 2;
      } else {
        // For other header bytes the low three bits give the length, plus one when the high half
        // is 9: 0x93 gives 3 + 1 = 4, 0xA3 gives 3.
        n = (h & 0x07) + ((h & 0xF0) == 0x90 ? 1 : 0);
      }
      // A two-byte length cut off by the end of the data leaves `pos` past it; without this step
      // the room left would be negative.
      if (pos > length) pos = length;
      if (n > length - pos) n = length - pos;
      if (f == field) return ByteSpan{data + pos, n};
      // Each round consumes at least its header byte, so the loop ends even when all lengths are
      // 0.
      pos += n;
    }
  }
  int32_t start = 0;
  for (int32_t f = 1; f < field; ++f) {
    while (start < length && data[start] != separator) ++start;
    if (start >= length) return ByteSpan{data + length, 0};  // fewer separators: no such field
    ++start;
  }
  // With ';' as separator, "a;;b" has an empty field 2, and its field 3 is "b".
  int32_t end = start;
  while (end < length && data[end] != separator) ++end;
  return ByteSpan{data + start, end - start};
}

// Finds the record bytes a segment is made from. A record is a length byte, the key area, a 2-byte
// data length and the data; with a key area of 10 bytes the length word is at 11 and the data at
// 13. Each length read from the record is cut to the bytes present, so the span stays inside
// `recordSize`.
ByteSpan segmentSource(const OpenFile& file, const uint8_t* record, int32_t recordSize, int32_t segment) {
  ByteSpan src{record, 0};
  if (recordSize <= 0 || segment < 0 || segment >= kMaxSegments) return src;
  const int32_t keyLength = file.keyLength > 0 ? file.keyLength : 0;
  const uint8_t field = file.segField[segment];
  if (field == kFieldKeyArea) {
    int32_t n = record[0] & 0x7F;
    if (n > keyLength) n = keyLength;
    if (n > recordSize - 1) n = recordSize - 1;
    src = ByteSpan{record + 1, n};
  } else {
    const int32_t dataStart = 1 + keyLength + kLengthWordSize;
    if (dataStart > recordSize) return src;
    int32_t n = getBE16(record + 1 + keyLength) & kDataLengthMask;
    if (n > recordSize - dataStart) n = recordSize - dataStart;
    src = ByteSpan{record + dataStart, n};
    if (field != kFieldWholeData) src = locateField(src.data, src.length, field, file.fieldSeparator);
  }
  // The offset counts within the field or area found above. One at or past its end gives an empty
  // span.
  const int32_t offset = file.segOffset[segment];
  if (offset < src.length) return ByteSpan{src.data + offset, src.length - offset};
  return ByteSpan{src.data + src.length, 0};
}

// Builds the selected key of `record` in `out`, which needs room for `keySize` bytes. Example
// without fixed keys: key 1 with one 5-byte segment and the value "AB" gets the value in bytes 1
// and 2, the address in 3 to 6, then three padding bytes. The length byte counts the value and
// suffix but not that padding.
void buildKey(OpenFile& file, const uint8_t* record, int32_t recordSize, uint8_t* out, int32_t address,
              bool withCounter) {
  const KeySearchArea& ks = keySearchArea();
  KeyWriter w{out, ks.keySize};
  w.clear();
  const int32_t k = ks.keyNumber;
  const int32_t first = file.keyFirstSeg[k];
  const int32_t count = file.keySegCount[k];
  int32_t v = 0;        // bytes that carry the value
  int32_t pos = 1;      // next key byte to write
  bool singleNull = false;
  for (int32_t n = 0; n < count; ++n) {
    const int32_t seg = first + n;
    const bool last = n == count - 1;
    const ByteSpan src = segmentSource(file, record, recordSize, seg);
    const int32_t length = segmentLength(file, seg);
    const uint8_t fill = segmentFill(file, seg);
    const int32_t used = src.length < length ? src.length : length;
    int32_t pad = length - used;
    v += used;
    const uint16_t flags = file.segFlags[seg];
    if (flags == 0) {
      for (int32_t j = 0; j < used; ++j) w.put(pos + j, static_cast<uint8_t>(src.data[j] ^ fill));
    } else {
      const bool reverse = (flags & kSegReverseMask) != 0;
      // Stays false for an empty source too, so a missing value counts as null. The comparison
      // sees the mapped byte before any inversion.
      bool differs = false;
      int32_t from = 0;
      for (int32_t j = 0; j < used; ++j) {
        const uint8_t b = mapByte(src.data[from], flags);
        if (b != file.segNull[seg]) differs = true;
        w.put(pos + (reverse ? used - 1 - j : j), static_cast<uint8_t>(b ^ fill));
        // With 0x0400 the source stops at its first 0x00: the same byte is
        // taken again, so every later byte of the segment is 0x00 too.
        if (!((flags & kSegEndsAtZero) && b == 0x00)) ++from;
      }
      // Comes after the reversal so that it hits the first stored byte. The little-endian 16-bit
      // numbers -1 (FF FF) and 1 (01 00) become 7F FF and 80 01, which puts the negative one
      // first.
      if ((flags & kSegFlipTopBit) && used > 0 && pos < w.size) out[pos] ^= 0x80;
      // One such null segment is enough to leave the whole key zero, length byte included,
      // whatever the other segments hold.
      if ((flags & kSegNullKey) && !differs) {
        w.clear();
        return;
      }
      singleNull = (flags & kSegNullSingle) && !differs;
    }
    pos += used;
    if (withCounter && k == 0 && last && (file.keyFlags[0] & kKeyFlagDuplicates)) {
      // Writes the next counter value; the counter in `file` is not advanced here.
      w.putBE32At(pos, file.duplicateCounter + 1);
      pos += kKeySuffixSize;
      v += kKeySuffixSize;
      w.put(0, static_cast<uint8_t>(v));
    }
    // With fixed keys the padding counts as value and goes in before the record address, which
    // therefore sits at the same place in each key of that number.
    if (ks.fixedKeys && pad > 0) {
      w.fill(pos, pad, fill);
      pos += pad;
      v += pad;
      pad = 0;
    }
    if (last) {
      if (count == 1 && singleNull) {
        w.clear();
        return;
      }
      if (k != 0) {
        w.putBE32At(pos, static_cast<uint32_t>(address));
        pos += kKeySuffixSize;
        v += kKeySuffixSize;
      }
      w.put(0, static_cast<uint8_t>(v));
    }
    // Padding an earlier segment brings the next one to its fixed place: after a 5-byte segment it
    // starts at byte 6 however short the value was.
    if (pad > 0) {
      // For the last segment this comes after the length byte was set: the
      // padding of the last segment does not count as value.
      w.fill(pos, pad, fill);
      pos += pad;
      v += pad;
    }
  }
}

// Converts the value in `buffer` in place; its length byte says how many bytes to convert and is
// left unchanged. The value may end inside a segment, and then only the bytes present are changed.
void convertKey(OpenFile& file, uint8_t* buffer) {
  const KeySearchArea& ks = keySearchArea();
  const int32_t first = file.keyFirstSeg[ks.keyNumber];
  const int32_t count = file.keySegCount[ks.keyNumber];
  int32_t remaining = buffer[0];
  int32_t pos = 1;
  for (int32_t n = 0; n < count && remaining > 0 && pos < ks.keySize; ++n) {
    const int32_t seg = first + n;
    int32_t length = segmentLength(file, seg);
    if (length > remaining) length = remaining;
    if (length > ks.keySize - pos) length = ks.keySize - pos;
    uint8_t* p = buffer + pos;
    const uint16_t flags = file.segFlags[seg];
    // The same steps as building a key, in the same order: the maps act on
    // the bytes before they are moved and before the top bit is flipped.
    if (flags & kSegEndsAtZero) {
      // Tests the bytes before mapping, while buildKey tests them after. Both stop at the same
      // byte, since the tables map 0x00 to itself and no other byte to 0x00.
      bool ended = false;
      for (int32_t j = 0; j < length; ++j) {
        if (ended) p[j] = 0x00;
        if (p[j] == 0x00) ended = true;
      }
    }
    if (flags & (kSegFoldAccents | kSegUpperCase | kSegLowerCase)) {
      for (int32_t j = 0; j < length; ++j) p[j] = mapByte(p[j], flags);
    }
    if (flags & kSegReverseMask) reverseBytes(p, length);
    if ((flags & kSegFlipTopBit) && length > 0) p[0] ^= 0x80;
    if (file.segLength[seg] & kSegDescending) {
      for (int32_t j = 0; j < length; ++j) p[j] ^= 0xFF;
    }
    pos += length;
    remaining -= length;
  }
}

// Works on the stored key in place, taking inversion, top bit and reversal in the opposite order
// to convertKey. Folded accents, changed case and bytes zeroed after a 0x00 cannot be recovered
// and stay as stored.
void unconvertKey(OpenFile& file, uint8_t* key, bool withCounter) {
  const KeySearchArea& ks = keySearchArea();
  const int32_t first = file.keyFirstSeg[ks.keyNumber];
  const int32_t count = file.keySegCount[ks.keyNumber];
  // Leaves out the suffix, so the record address or counter behind the value is not altered.
  int32_t remaining = valueBytes(file, ks, key, withCounter);
  int32_t pos = 1;
  for (int32_t n = 0; n < count && remaining > 0; ++n) {
    const int32_t seg = first + n;
    int32_t length = segmentLength(file, seg);
    if (length > remaining) length = remaining;
    uint8_t* p = key + pos;
    const uint16_t flags = file.segFlags[seg];
    if (file.segLength[seg] & kSegDescending) {
      for (int32_t j = 0; j < length; ++j) p[j] ^= 0xFF;
    }
    // Must come before the reversal, while the flipped byte is still the first one.
    if ((flags & kSegFlipTopBit) && length > 0) p[0] ^= 0x80;
    if (flags & kSegReverseMask) reverseBytes(p, length);
    pos += length;
    remaining -= length;
  }
}

}  // namespace kv
