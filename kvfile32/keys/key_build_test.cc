#include "kvfile32/keys/key_build.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_test_file.h"
#include "kvfile32/storage/file_layout.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::KeyTestFile;
using kvtest::raisedBy;

SegmentLayout seg(uint8_t field, uint16_t offset, uint8_t length, uint16_t flags = 0, bool descending = false,
                  uint8_t nullChar = 0) {
  SegmentLayout s;
  s.field = field;
  s.offset = offset;
  s.length = length;
  s.flags = flags;
  s.descending = descending;
  s.nullChar = nullChar;
  return s;
}

// A file with a key area of `keyLength` bytes, a data part of up to 200
// bytes and the given keys.
FileLayout layoutWith(int32_t keyLength, std::vector<KeyLayout> keys) {
  FileLayout l;
  l.blockSize = 1024;
  l.dataBlocks = false;
  l.keyLength = keyLength;
  l.maxRecordLength = 200;
  l.keys = std::move(keys);
  return l;
}

KeyLayout keyOf(std::vector<SegmentLayout> segments) {
  KeyLayout k;
  k.segments = std::move(segments);
  return k;
}

// A record in record-buffer layout: the key area (`keyLength` bytes, of
// which `area` are used) and the data part.
Bytes record(int32_t keyLength, const Bytes& area, const Bytes& data = {}) {
  Bytes r(static_cast<size_t>(1 + keyLength + 2) + data.size(), 0);
  r[0] = static_cast<uint8_t>(area.size());
  std::copy(area.begin(), area.end(), r.begin() + 1);
  putBE16(r.data() + 1 + keyLength, static_cast<uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), r.begin() + 1 + keyLength + 2);
  return r;
}

// Builds the key of `rec` for key `k` and returns the keySize bytes.
Bytes build(OpenFile& f, int32_t k, const Bytes& rec, int32_t address = 0, bool counter = false) {
  selectKey(f, k);
  Bytes out(static_cast<size_t>(keySearchArea().keySize), 0xAA);
  buildKey(f, rec.data(), static_cast<int32_t>(rec.size()), out.data(), address, counter);
  return out;
}

// Converts the value `value` (count = its size unless given) for key `k`.
Bytes convert(OpenFile& f, int32_t k, const Bytes& value, int32_t count = -1) {
  selectKey(f, k);
  Bytes buf(static_cast<size_t>(f.keyBufSize), 0);
  buf[0] = static_cast<uint8_t>(count >= 0 ? count : static_cast<int32_t>(value.size()));
  std::copy(value.begin(), value.end(), buf.begin() + 1);
  convertKey(f, buf.data());
  buf.resize(static_cast<size_t>(keySearchArea().keySize));
  return buf;
}

TEST(SelectKey, FillsTheWorkArea) {
  struct Case {
    const char* name;
    int32_t blockSize;
    int32_t keyLength;  // one key 0 over the whole key area
    int32_t maxEntries;
  };
  const Case cases[] = {
      {"key length 1 in 4096 bytes: capped at 255, not 681", 4096, 1, 255},
      {"key length 10 in 1024 bytes", 1024, 10, (1024 - 6) / 15},
      {"key length 127 in 1024 bytes", 1024, 127, (1024 - 6) / 132},
      {"key length 1 in 2048 bytes: (2042 / 6) = 340, capped", 2048, 1, 255},
  };
  for (const Case& c : cases) {
    FileLayout l;
    l.blockSize = c.blockSize;
    l.dataBlocks = false;
    l.keyLength = c.keyLength;
    KeyTestFile t(l);
    selectKey(t.file(), 0);
    const KeySearchArea& ks = keySearchArea();
    EXPECT_EQ(ks.maxEntries, c.maxEntries) << c.name;
    EXPECT_EQ(ks.keySize, c.keyLength + 1) << c.name;
    EXPECT_EQ(ks.entrySize, c.keyLength + 5) << c.name;
    EXPECT_EQ(ks.rootField, 40) << c.name;
    EXPECT_FALSE(ks.fixedKeys) << c.name;
  }
}

TEST(SelectKey, KeyNumbersAndSuffixes) {
  FileLayout l = layoutWith(8, {keyOf({seg(255, 0, 4)}), keyOf({seg(255, 4, 4)})});
  l.fixedKeys = true;
  KeyTestFile t(l);
  OpenFile& f = t.file();
  selectKey(f, 1);
  EXPECT_EQ(keySearchArea().keyNumber, 1);
  EXPECT_EQ(keySearchArea().keySize, 4 + 4 + 1);
  EXPECT_EQ(keySearchArea().rootField, 44);
  EXPECT_TRUE(keySearchArea().fixedKeys);
  EXPECT_TRUE(selectedKeyHasSuffix(f));
  f.currentKey = 0;
  selectKey(f, -1);
  EXPECT_EQ(keySearchArea().keyNumber, 0);
  EXPECT_FALSE(selectedKeyHasSuffix(f));
  // Numbers outside the file's keys never reach the tables.
  for (int32_t k : {2, 15, 16, -2, 1000}) {
    EXPECT_EQ(raisedBy([&] { selectKey(f, k); }), kErrKeyNumber) << k;
  }
  f.currentKey = 7;
  EXPECT_EQ(raisedBy([&] { selectKey(f, -1); }), kErrKeyNumber);
  // Tables that describe a key longer than the key buffers are refused.
  f.keyLen[1] = static_cast<uint8_t>(f.keyBufSize);
  EXPECT_EQ(raisedBy([&] { selectKey(f, 1); }), kErrKeySize);
}

TEST(BuildKey, DescendingSegment) {
  // A descending segment of 4 bytes with the source 0x41 0x42: 0xBE 0xBD
  // and the padding 0xFF 0xFF; only the 2 used bytes count as value.
  KeyTestFile t(layoutWith(4, {keyOf({seg(255, 0, 4, 0, true)})}));
  EXPECT_EQ(build(t.file(), 0, record(4, {0x41, 0x42})), (Bytes{2, 0xBE, 0xBD, 0xFF, 0xFF}));
  FileLayout fixed = layoutWith(4, {keyOf({seg(255, 0, 4, 0, true)})});
  fixed.fixedKeys = true;
  KeyTestFile tf(fixed);
  EXPECT_EQ(build(tf.file(), 0, record(4, {0x41, 0x42})), (Bytes{4, 0xBE, 0xBD, 0xFF, 0xFF}));
  // With flags the same bytes come through the mapped path.
  KeyTestFile tm(layoutWith(4, {keyOf({seg(255, 0, 4, kSegUpperCase, true)})}));
  EXPECT_EQ(build(tm.file(), 0, record(4, {0x61, 0x42})), (Bytes{2, 0xBE, 0xBD, 0xFF, 0xFF}));
}

TEST(BuildKey, ReversedFlippedIntegersSortNumerically) {
  // A little-endian two's complement integer with 0x0010 (reverse: most
  // significant byte first) and 0x2000 (sign bit flipped).
  KeyTestFile t(layoutWith(4, {keyOf({seg(255, 0, 4, kSegReverse | kSegFlipTopBit)})}));
  const int32_t values[] = {INT_MIN, -65536, -1000, -256, -1, 0, 1, 255, 256, 65535, 1000000, INT_MAX};
  Bytes previous;
  for (int32_t v : values) {
    Bytes le(4);
    putLE32(le.data(), static_cast<uint32_t>(v));
    const Bytes key = build(t.file(), 0, record(4, le));
    if (!previous.empty()) {
      EXPECT_LT(compareStoredKeys(previous.data(), key.data(), 4), 0) << "before " << v;
    }
    previous = key;
  }
  Bytes minusOne(4);
  putLE32(minusOne.data(), 0xFFFFFFFFu);
  EXPECT_EQ(build(t.file(), 0, record(4, minusOne)), (Bytes{4, 0x7F, 0xFF, 0xFF, 0xFF}));
}

TEST(BuildKey, SegmentFlags) {
  struct Case {
    const char* name;
    uint16_t flags;
    Bytes source;
    Bytes stored;  // the 5 key bytes
    uint8_t length;
  };
  const Case cases[] = {
      {"upper case", kSegUpperCase, {'a', 0xE9, 0xDF, 0xF7, 'Z'}, {'A', 0xC9, 0xDF, 0xF7, 'Z'}, 5},
      {"lower case", kSegLowerCase, {'A', 0xC9, 0xD7, 0x8A, 'z'}, {'a', 0xE9, 0xD7, 0x9A, 'z'}, 5},
      {"upper wins over lower", kSegUpperCase | kSegLowerCase, {'a', 'B'}, {'A', 'B', 0, 0, 0}, 2},
      {"fold then upper", kSegFoldAccents | kSegUpperCase, {0xE9, 0xD8, 0xFF}, {'E', 0xD8, 'Y', 0, 0}, 3},
      {"fold then lower", kSegFoldAccents | kSegLowerCase, {0xC9, 0x9F}, {'e', 'y', 0, 0, 0}, 2},
      {"fold alone", kSegFoldAccents, {0xC9, 0xD8}, {'E', 0xD8, 0, 0, 0}, 2},
      {"ends at zero", kSegEndsAtZero, {'A', 'B', 0, 'C', 'D'}, {'A', 'B', 0, 0, 0}, 5},
      {"reversed", kSegReverse, {1, 2, 3}, {3, 2, 1, 0, 0}, 3},
      {"reversed by 0x0200", kSegReverseToo, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, 5},
      {"top bit of the first stored byte", kSegFlipTopBit, {0x01, 0x02}, {0x81, 0x02, 0, 0, 0}, 2},
      {"flip after the case map", kSegFlipTopBit | kSegUpperCase, {0x7F, 'a'}, {0xFF, 'A', 0, 0, 0}, 2},
      {"ends at zero, then reversed", kSegEndsAtZero | kSegReverse, {'A', 0, 'B'}, {0, 0, 'A', 0, 0}, 3},
  };
  for (const Case& c : cases) {
    KeyTestFile t(layoutWith(5, {keyOf({seg(255, 0, 5, c.flags)})}));
    Bytes expected = {c.length};
    expected.insert(expected.end(), c.stored.begin(), c.stored.end());
    EXPECT_EQ(build(t.file(), 0, record(5, c.source)), expected) << c.name;
  }
}

TEST(BuildKey, NullKeys) {
  const Bytes zeros(1 + 4 + 4, 0);
  // A segment from a missing data field (field 3 of a record with one
  // field) with 0x0040: the whole key is null, whatever segNull is.
  for (uint8_t nullChar : {0x00, 0x20, 0xFF}) {
    KeyTestFile t(layoutWith(4, {keyOf({seg(255, 0, 4)}), keyOf({seg(3, 0, 4, kSegNullKey, false, nullChar)})}));
    EXPECT_EQ(build(t.file(), 1, record(4, {'k'}, {'a', 'b', 'c'}), 512), zeros) << int(nullChar);
  }
  // All bytes equal to segNull in any segment with 0x0040.
  KeyTestFile blank(layoutWith(4, {keyOf({seg(255, 0, 2), seg(255, 2, 2, kSegNullKey, false, ' ')})}));
  EXPECT_EQ(build(blank.file(), 0, record(4, {'a', 'b', ' ', ' '})), Bytes(5, 0));
  EXPECT_NE(build(blank.file(), 0, record(4, {'a', 'b', ' ', 'x'})), Bytes(5, 0));
  // 0x0100 makes only a one-segment key null.
  KeyTestFile single(layoutWith(4, {keyOf({seg(255, 0, 4, kSegNullSingle, false, '0')})}));
  EXPECT_EQ(build(single.file(), 0, record(4, {'0', '0', '0', '0'})), Bytes(5, 0));
  EXPECT_EQ(build(single.file(), 0, record(4, {'0', '0', '1', '0'})), (Bytes{4, '0', '0', '1', '0'}));
  KeyTestFile two(layoutWith(4, {keyOf({seg(255, 0, 2, kSegNullSingle, false, '0'), seg(255, 2, 2)})}));
  EXPECT_EQ(build(two.file(), 0, record(4, {'0', '0'})), (Bytes{2, '0', '0', 0, 0}));
}

TEST(BuildKey, Suffixes) {
  FileLayout l = layoutWith(8, {keyOf({seg(255, 0, 6)}), keyOf({seg(255, 0, 3), seg(255, 3, 5)})});
  l.duplicatePrimaryKeys = true;
  KeyTestFile t(l);
  OpenFile& f = t.file();
  f.duplicateCounter = 0x01020304;
  // Alternate key: segments, then the record address, then the padding of
  // the last segment; the length byte counts the address but not the pad.
  EXPECT_EQ(build(f, 1, record(8, {'a', 'b', 'c', 'd'}), 0x00000400),
            (Bytes{8, 'a', 'b', 'c', 'd', 0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0}));
  // Equal values sort by address: 512 before 1024.
  const Bytes low = build(f, 1, record(8, {'a', 'b', 'c', 'd'}), 512);
  const Bytes high = build(f, 1, record(8, {'a', 'b', 'c', 'd'}), 1024);
  EXPECT_LT(compareStoredKeys(low.data(), high.data(), f.keyLen[1]), 0);
  // Key 0 with duplicates: the counter + 1 only when asked for; the counter
  // itself is not moved.
  EXPECT_EQ(build(f, 0, record(8, {'x', 'y'}), 0, true), (Bytes{6, 'x', 'y', 1, 2, 3, 5, 0, 0, 0, 0}));
  EXPECT_EQ(build(f, 0, record(8, {'x', 'y'}), 0, false), (Bytes{2, 'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.duplicateCounter, 0x01020304u);
}

TEST(BuildKey, FixedKeyLayouts) {
  FileLayout l = layoutWith(8, {keyOf({seg(255, 0, 2), seg(255, 2, 4, 0, true)}), keyOf({seg(255, 0, 3), seg(255, 3, 3)})});
  l.fixedKeys = true;
  l.duplicatePrimaryKeys = true;
  KeyTestFile t(l);
  OpenFile& f = t.file();
  f.duplicateCounter = 9;
  // Alternate key: every segment at full length, then the address; the
  // length byte is keyLen.
  EXPECT_EQ(build(f, 1, record(8, {'a', 'b', 'c', 'd'}), 0x11223344),
            (Bytes{10, 'a', 'b', 'c', 'd', 0, 0, 0x11, 0x22, 0x33, 0x44}));
  // Key 0 with the counter: the counter follows the used bytes of the last
  // segment, its padding comes after.
  EXPECT_EQ(build(f, 0, record(8, {'a', 'b', 'C'}), 0, true),
            (Bytes{10, 'a', 'b', 0xBC, 0, 0, 0, 10, 0xFF, 0xFF, 0xFF}));
  // Without the counter the key is padded to the segments' length.
  EXPECT_EQ(build(f, 0, record(8, {'a', 'b', 'C'}), 0, false),
            (Bytes{6, 'a', 'b', 0xBC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(BuildKey, EarlierSegmentsArePaddedToFullLength) {
  KeyTestFile t(layoutWith(8, {keyOf({seg(255, 0, 4), seg(255, 4, 4)})}));
  // The record uses 6 bytes of its key area: segment 1 is full, segment 2 has
  // 2 bytes.
  EXPECT_EQ(build(t.file(), 0, record(8, {'a', 'b', 'c', 'd', 'e', 'f'})), (Bytes{6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0}));
  // The key area stops after 2 bytes: segment 1 is padded (and its padding
  // counts, as it is not the last), segment 2 is empty.
  EXPECT_EQ(build(t.file(), 0, record(8, {'a', 'b'})), (Bytes{4, 'a', 'b', 0, 0, 0, 0, 0, 0}));
}

TEST(LocateField, SeparatedAndLengthPrefixedFields) {
  struct Case {
    const char* name;
    Bytes data;
    int32_t separator;
    int32_t field;
    Bytes expected;
  };
  const int32_t sep = 0x8A;
  const Case cases[] = {
      {"first field", {'a', 'b', sep, 'c'}, sep, 1, {'a', 'b'}},
      {"second field", {'a', 'b', sep, 'c', sep, 'd'}, sep, 2, {'c'}},
      {"last field runs to the end", {'a', sep, 'c', 'd'}, sep, 2, {'c', 'd'}},
      {"empty field between separators", {'a', sep, sep, 'd'}, sep, 2, {}},
      {"missing field", {'a', sep, 'b'}, sep, 3, {}},
      {"other separator byte", {'a', ';', 'b'}, ';', 2, {'b'}},
      {"length-prefixed first", {2, 'a', 'b', 1, 'c'}, -1, 1, {'a', 'b'}},
      {"length-prefixed second", {2, 'a', 'b', 1, 'c'}, -1, 2, {'c'}},
      {"0xF1 length byte", {0xF1, 3, 'a', 'b', 'c', 1, 'd'}, -1, 2, {'d'}},
      {"0xF2 length word", {0xF2, 0, 2, 'a', 'b', 1, 'd'}, -1, 1, {'a', 'b'}},
      {"0x93: 3 + 1 bytes", {0x93, 'a', 'b', 'c', 'd', 'e'}, -1, 1, {'a', 'b', 'c', 'd'}},
      {"0xA2: 2 bytes", {0xA2, 'a', 'b', 'c'}, -1, 1, {'a', 'b'}},
      {"0x90: 1 byte", {0x90, 'a', 'b'}, -1, 1, {'a'}},
      {"past the data: empty", {1, 'a'}, -1, 2, {}},
      {"length beyond the data is cut", {5, 'a', 'b'}, -1, 1, {'a', 'b'}},
      {"0xF2 word cut off", {0xF2, 0}, -1, 1, {}},
      {"0xF1 byte cut off", {0xF1}, -1, 1, {}},
      {"field 0 names no field", {'a'}, sep, 0, {}},
  };
  for (const Case& c : cases) {
    const ByteSpan s = locateField(c.data.data(), static_cast<int32_t>(c.data.size()), c.field, c.separator);
    EXPECT_EQ(Bytes(s.data, s.data + s.length), c.expected) << c.name;
    EXPECT_GE(s.data, c.data.data()) << c.name;
    EXPECT_LE(s.data + s.length, c.data.data() + c.data.size()) << c.name;
  }
}

TEST(BuildKey, SourcesFromTheDataPart) {
  FileLayout l = layoutWith(2, {keyOf({seg(255, 0, 2)}), keyOf({seg(0, 1, 3)}), keyOf({seg(2, 1, 4)})});
  KeyTestFile t(l);
  OpenFile& f = t.file();
  const Bytes rec = record(2, {'k', 'k'}, {'a', 'b', 'c', 'd', 0x8A, 'w', 'x', 'y', 'z', 'q'});
  // Whole data part from offset 1.
  EXPECT_EQ(build(f, 1, rec, 0x200), (Bytes{7, 'b', 'c', 'd', 0, 0, 2, 0}));
  // Field 2 (after the default separator 0x8A) from offset 1.
  EXPECT_EQ(build(f, 2, rec, 0x200), (Bytes{8, 'x', 'y', 'z', 'q', 0, 0, 2, 0}));
  // An offset beyond the field leaves the segment empty.
  const Bytes shortRec = record(2, {'k'}, {'a', 0x8A, 'w'});
  EXPECT_EQ(build(f, 2, shortRec, 0x200), (Bytes{4, 0, 0, 2, 0, 0, 0, 0, 0}));
}

// Lengths in a damaged record are cut to the buffer: nothing outside it is
// read, and the key buffer is not overrun.
TEST(BuildKey, DamagedRecordLengths) {
  KeyTestFile t(layoutWith(4, {keyOf({seg(255, 0, 4)}), keyOf({seg(0, 0, 50)})}));
  OpenFile& f = t.file();
  Bytes rec = record(4, {'a', 'b', 'c', 'd'}, {'x', 'y'});
  rec[0] = 0x7F;                          // claims 127 key area bytes
  putBE16(rec.data() + 5, 0x7FFF);        // claims 32767 data bytes
  EXPECT_EQ(build(f, 0, rec), (Bytes{4, 'a', 'b', 'c', 'd'}));
  const Bytes key = build(f, 1, rec, 0);
  EXPECT_EQ(key[0], 2 + 4);
  EXPECT_EQ(key[1], 'x');
  EXPECT_EQ(key[2], 'y');
  // A record too short to hold its own length word.
  const Bytes tiny = {4, 'a'};
  EXPECT_EQ(build(f, 0, tiny), (Bytes{1, 'a', 0, 0, 0}));
}

TEST(ConvertKey, MatchesBuildKeyWorkedCases) {
  // Upper case with the top bit flipped: 0x7F is mapped first (it stays) and
  // then flipped, giving 0xFF as in the record's key; flipping first would
  // give 0xFF mapped to 0x9F and miss the record.
  KeyTestFile t(layoutWith(2, {keyOf({seg(255, 0, 2, kSegUpperCase | kSegFlipTopBit)})}));
  EXPECT_EQ(convert(t.file(), 0, {0x7F, 'a'}), (Bytes{2, 0xFF, 'A'}));
  EXPECT_EQ(build(t.file(), 0, record(2, {0x7F, 'a'})), (Bytes{2, 0xFF, 'A'}));
  // Accent folding of 0xE9 before the flip (0x69 after the flip would fold
  // nowhere).
  KeyTestFile fold(layoutWith(1, {keyOf({seg(255, 0, 1, kSegFoldAccents | kSegFlipTopBit)})}));
  EXPECT_EQ(convert(fold.file(), 0, {0xE9}), (Bytes{1, 'e' ^ 0x80}));
  EXPECT_EQ(build(fold.file(), 0, record(1, {0xE9})), (Bytes{1, 'e' ^ 0x80}));
}

TEST(ConvertKey, StopsAtTheCountAndTheLastSegment) {
  KeyTestFile t(layoutWith(6, {keyOf({seg(255, 0, 3, kSegReverse), seg(255, 3, 3, 0, true)})}));
  OpenFile& f = t.file();
  // Two bytes of the second segment given: only they are inverted.
  EXPECT_EQ(convert(f, 0, {1, 2, 3, 4, 5}), (Bytes{5, 3, 2, 1, 0xFB, 0xFA, 0}));
  // Bytes after the count stay as they are.
  EXPECT_EQ(convert(f, 0, {1, 2, 3, 4, 5, 6}, 2), (Bytes{2, 2, 1, 3, 4, 5, 6}));
}

// For random keys of random segments with every flag combination, the
// bytes convertKey makes from a value equal those buildKey stores for a
// record that holds that value.
TEST(ConvertKey, EqualsBuildKeyForEveryFlagCombination) {
  std::mt19937 rng(20240601);
  const uint16_t flagBits[] = {kSegUpperCase, kSegLowerCase, kSegFoldAccents, kSegReverse,
                               kSegReverseToo, kSegEndsAtZero, kSegFlipTopBit};
  const uint8_t interesting[] = {0x00, 0x7F, 0x80, 0xFF, 0x9F, 0x8A, 0x9A, 0xC9, 0xE9, 0xDF,
                                 0xF7, 0xD7, 'a', 'Z', 0x61 ^ 0x80, 0x41 ^ 0x80, 0xE9 ^ 0x80, 0x69};
  for (int round = 0; round < 400; ++round) {
    std::vector<SegmentLayout> segments;
    int32_t total = 0;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const uint8_t length = static_cast<uint8_t>(1 + rng() % 8);
      uint16_t flags = 0;
      for (uint16_t b : flagBits) {
        if (rng() % 3 == 0) flags |= b;
      }
      segments.push_back(seg(255, static_cast<uint16_t>(total), length, flags, rng() % 2 == 0));
      total += length;
    }
    FileLayout l = layoutWith(total, {keyOf(segments), keyOf(segments)});
    l.fixedKeys = rng() % 2 == 0;
    KeyTestFile t(l);
    OpenFile& f = t.file();
    // Given bytes: every segment in full, the last one possibly cut short.
    const int32_t lastLength = segments.back().length;
    const int32_t given = total - lastLength + 1 + static_cast<int32_t>(rng() % lastLength);
    Bytes value(static_cast<size_t>(given));
    for (uint8_t& b : value) b = rng() % 2 ? interesting[rng() % sizeof interesting] : static_cast<uint8_t>(rng());
    for (int32_t k = 0; k < 2; ++k) {
      const Bytes built = build(f, k, record(total, value), 0x12345600);
      const Bytes converted = convert(f, k, value);
      ASSERT_EQ(Bytes(converted.begin() + 1, converted.begin() + 1 + given),
                Bytes(built.begin() + 1, built.begin() + 1 + given))
          << "round " << round << " key " << k;
    }
  }
}

// The reversible steps undo: unconvertKey(convertKey(x)) == x, and the
// other way round, for any combination of reversal, top-bit flip and
// descending order.
TEST(UnconvertKey, UndoesConvertKey) {
  std::mt19937 rng(77);
  const uint16_t flagBits[] = {kSegReverse, kSegReverseToo, kSegFlipTopBit};
  for (int round = 0; round < 300; ++round) {
    std::vector<SegmentLayout> segments;
    int32_t total = 0;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const uint8_t length = static_cast<uint8_t>(1 + rng() % 8);
      uint16_t flags = 0;
      for (uint16_t b : flagBits) {
        if (rng() % 2 == 0) flags |= b;
      }
      segments.push_back(seg(255, static_cast<uint16_t>(total), length, flags, rng() % 2 == 0));
      total += length;
    }
    KeyTestFile t(layoutWith(total, {keyOf(segments)}));
    OpenFile& f = t.file();
    const int32_t given = 1 + static_cast<int32_t>(rng() % total);
    Bytes value(static_cast<size_t>(given));
    for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
    Bytes key = convert(f, 0, value);
    Bytes original = key;
    unconvertKey(f, key.data(), false);
    ASSERT_EQ(Bytes(key.begin() + 1, key.begin() + 1 + given), value) << "round " << round;
    ASSERT_EQ(key[0], given);
    convertKey(f, key.data());
    ASSERT_EQ(key, original) << "round " << round;
  }
}

TEST(UnconvertKey, WorkedCases) {
  // Reversed and flipped: the flip is undone on the stored first byte
  // before the bytes are turned back.
  KeyTestFile t(layoutWith(4, {keyOf({seg(255, 0, 4, kSegReverse | kSegFlipTopBit)})}));
  Bytes key = convert(t.file(), 0, {1, 2, 3, 4});
  EXPECT_EQ(key, (Bytes{4, 0x84, 3, 2, 1}));
  unconvertKey(t.file(), key.data(), false);
  EXPECT_EQ(key, (Bytes{4, 1, 2, 3, 4}));

  // An alternate key whose last segment is short: the value comes back and
  // the record address behind it is left alone.
  FileLayout l = layoutWith(8, {keyOf({seg(255, 0, 8)}), keyOf({seg(255, 0, 2, 0, true), seg(255, 2, 6, kSegReverse | kSegFlipTopBit)})});
  KeyTestFile alt(l);
  Bytes stored = build(alt.file(), 1, record(8, {'a', 'b', 'c', 'd', 'e'}), 0x00000A00);
  EXPECT_EQ(stored, (Bytes{9, 0x9E, 0x9D, 'e' ^ 0x80, 'd', 'c', 0, 0, 0x0A, 0, 0, 0, 0}));
  unconvertKey(alt.file(), stored.data(), false);
  EXPECT_EQ(stored, (Bytes{9, 'a', 'b', 'c', 'd', 'e', 0, 0, 0x0A, 0, 0, 0, 0}));

  // Key 0 with duplicates: the counter is skipped only when it is there.
  FileLayout d = layoutWith(4, {keyOf({seg(255, 0, 4, kSegReverse)})});
  d.duplicatePrimaryKeys = true;
  KeyTestFile dup(d);
  dup.file().duplicateCounter = 0x0102;
  Bytes withCounter = build(dup.file(), 0, record(4, {'a', 'b'}), 0, true);
  EXPECT_EQ(withCounter, (Bytes{6, 'b', 'a', 0, 0, 1, 3, 0, 0}));
  unconvertKey(dup.file(), withCounter.data(), true);
  EXPECT_EQ(withCounter, (Bytes{6, 'a', 'b', 0, 0, 1, 3, 0, 0}));
  Bytes without = build(dup.file(), 0, record(4, {'a', 'b'}), 0, false);
  unconvertKey(dup.file(), without.data(), false);
  EXPECT_EQ(without, (Bytes{2, 'a', 'b', 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kv
