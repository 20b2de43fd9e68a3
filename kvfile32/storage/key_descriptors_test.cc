/*
 * Checks how a keyed file's descriptor table is assembled and decoded, and how the sizes and
 * storage values of an open file follow from its header. Most cases build a 512-byte head in
 * memory from short entry lists, pass it through the same assemble and decode steps a real open
 * needs, and compare the result with figures worked out by hand. Refusals are compared as error
 * numbers, with 0 standing for success. The extension read is tested both on a real temporary file
 * and through a counting reader, so the retry rule can be checked without waiting.
 */
#include "kvfile32/storage/key_descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using Entry = std::vector<uint8_t>;  // 4 bytes

// A file head (512 bytes) whose descriptor table holds `entries` in order,
// ended by 255 when there is room; entries past the 32nd go to the
// extension at 256, and kFlagADescriptorExtension is set for them.
std::vector<uint8_t> headWith(const std::vector<Entry>& entries, int32_t keyLength = 20,
                              int32_t maxRecordLength = 100) {
  std::vector<uint8_t> head(kFileHeadSize, 0);
  // Filling with 0xFF gives unused entries the end mark 255. With exactly 32 entries the header
  // part holds no end mark, and with 96 the whole head holds none, so the end must then come from
  // the assembled table.
  std::vector<uint8_t> table((kMaxDescriptorEntries)*4, 0xFF);
  // Each entry must have at least 4 bytes and there may be at most 96 of them, or this copy leaves
  // the buffers.
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(&table[4 * i], entries[i].data(), 4);
  std::memcpy(&head[kHdrDescriptors], table.data(), kHeaderDescriptorBytes);
  if (entries.size() > 32) {
    std::memcpy(&head[kDescriptorExtensionOffset], &table[kHeaderDescriptorBytes], kDescriptorExtensionBytes);
    head[kHdrFlagsA] |= kFlagADescriptorExtension;
  }
  std::memcpy(&head[0], "[Kvnkey]", 8);
  putBE16(&head[kHdrKeyLength], static_cast<uint16_t>(keyLength));
  putBE16(&head[kHdrMaxRecordLength], static_cast<uint16_t>(maxRecordLength));
  return head;
}

// Packs one segment entry. The offset's bits 8..11 go above the key number: seg(1, 3, 0x234, 0x85)
// gives 0x21, 3, 0x34, 0x85. The length is stored raw, so a caller sets bit 7 itself for a
// descending segment. Key 15 with an offset from 0xF00 up would give 255 in byte 0, which is the
// end mark.
Entry seg(int key, int field, int offset, int length) {
  return Entry{static_cast<uint8_t>(key | ((offset >> 8) << 4)), static_cast<uint8_t>(field),
               static_cast<uint8_t>(offset), static_cast<uint8_t>(length)};
}
// The flags go in low byte first, unlike the big-endian numbers of the header: attr(0x0800) gives
// 254, 0x00, 0x08, 0.
Entry attr(uint16_t flags, uint8_t nullChar = 0) {
  return Entry{254, static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8), nullChar};
}

// Needs a full 512-byte head whenever the extension flag is set, because the second part of the
// table is then taken from offset 256. Without the flag a null pointer is passed and whatever
// stands there is left out.
KeyDescriptions decode(const std::vector<uint8_t>& head) {
  DescriptorTable table;
  const bool ext = (head[kHdrFlagsA] & kFlagADescriptorExtension) != 0;
  assembleDescriptorTable(head.data(), ext ? head.data() + kDescriptorExtensionOffset : nullptr, table);
  KeyDescriptions keys;
  decodeKeyDescriptors(table, getBE16(&head[kHdrKeyLength]), keys);
  return keys;
}

// Turns a raised KvError into its number so that tests can compare refusals as values; 0 means the
// body ran to its end. Other exception types pass through and fail the test.
template <typename F>
int32_t raisedBy(F&& body) {
  try {
    body();
  } catch (const KvError& e) {
    return e.number;
  }
  return 0;
}

TEST(KeyDescriptorsTest, EmptyFirstDescriptorIsOneKeyOfTheKeyArea) {
  std::vector<uint8_t> head = headWith({Entry{0, 0, 0, 0}, seg(1, 3, 0, 8)}, 12);
  const KeyDescriptions k = decode(head);
  EXPECT_TRUE(k.implicitKey);
  EXPECT_EQ(k.segmentCount, 1);
  EXPECT_EQ(k.segments[0].field, 255);
  EXPECT_EQ(k.segments[0].offset, 0);
  EXPECT_EQ(k.segments[0].length, 12);
  EXPECT_EQ(k.keyLen[0], 12);
  EXPECT_EQ(k.keySegCount[0], 1);
  EXPECT_EQ(k.keySegCount[1], 0);  // the rest of the table does not count
  EXPECT_EQ(k.lastKey, 0);
  // 5 plus the key length of 12. The implicit key gets no 4-byte suffix, so keyLen above stays at
  // 12 as well.
  EXPECT_EQ(k.keyBufSize, 17);

  // An all-zero descriptor area is the same thing.
  std::vector<uint8_t> zero(kFileHeadSize, 0);
  putBE16(&zero[kHdrKeyLength], 7);
  // The flags byte is zero too, so no extension is used, and the length 7 can only come from the
  // header.
  EXPECT_EQ(decode(zero).keyLen[0], 7);
}

TEST(KeyDescriptorsTest, SegmentsAttributesAndDerivedValues) {
  // key 0: two segments, duplicates on its first; key 1: unique, offset with
  // high bits, descending; key 2: automatic sequence flag; key 4 after a gap.
  const std::vector<Entry> entries = {
      seg(0, 255, 0, 6), attr(0x0022, 'x'),  // 0x20 duplicates + 0x02 upper case
      seg(0, 2, 1, 4),
      seg(1, 3, 0x234, 0x85), attr(0x0001),
      seg(2, 0, 0, 10), attr(0x0800),
      seg(4, 255, 0, 3),
  };
  const KeyDescriptions k = decode(headWith(entries));
  EXPECT_FALSE(k.implicitKey);
  ASSERT_EQ(k.segmentCount, 5);
  EXPECT_EQ(k.segments[0].flags, 0x0022);
  EXPECT_EQ(k.segments[0].nullChar, 'x');
  EXPECT_EQ(k.segments[1].flags, 0);  // no attribute entry
  EXPECT_EQ(k.segments[1].field, 2);
  EXPECT_EQ(k.segments[2].offset, 0x234);
  EXPECT_EQ(k.segments[2].length, 0x85);  // raw, descending bit kept
  EXPECT_EQ(k.keyFirstSeg[0], 0);
  EXPECT_EQ(k.keyFirstSeg[1], 2);
  EXPECT_EQ(k.keyFirstSeg[2], 3);
  EXPECT_EQ(k.keyFirstSeg[4], 4);
  EXPECT_EQ(k.keySegCount[0], 2);
  EXPECT_EQ(k.keySegCount[3], 0);
  // The suffix is added because 0x20 stands on the first segment of key 0. Without it a primary
  // key is stored at its plain length, here 10.
  EXPECT_EQ(k.keyLen[0], 6 + 4 + 4);  // duplicate suffix
  EXPECT_EQ(k.keyLen[1], 5 + 4);      // record address suffix; bit 7 not counted
  EXPECT_EQ(k.keyLen[2], 10 + 4);
  EXPECT_EQ(k.keyLen[4], 3 + 4);
  // Only the bits that matter for the whole key reach keyFlags: 0x02 stays with the segment. The
  // 0x0800 of key 2 would not even fit this one-byte field; it shows up in autoSegment instead.
  EXPECT_EQ(k.keyFlags[0], 0x20);
  EXPECT_EQ(k.keyFlags[1], 0x01);
  EXPECT_EQ(k.keyFlags[2], 0x00);
  EXPECT_EQ(k.lastKey, 2);  // key 3 is missing: keys 0..2 run on
  // Keys 0 and 2 both have segments adding up to 10, key 1 has 5 and key 4 has 3. The 5 on top
  // leaves room for the length byte and the 4-byte suffix, so the suffix must not be counted
  // again.
  EXPECT_EQ(k.keyBufSize, 5 + 10);
  // This is an index into the segment table, not a key number: segment 3 is the only segment of
  // key 2.
  EXPECT_EQ(k.autoSegment, 3);
}

TEST(KeyDescriptorsTest, AttributeEntriesThatFollowNoSegmentAreIgnored) {
  const std::vector<Entry> entries = {
      attr(0x0020, 'q'),                 // before any segment
      seg(0, 255, 0, 8), attr(0x0004, 1), attr(0x0002, 2),  // the second follows an attribute
      seg(0, 255, 8, 2), attr(0x0020),  // duplicates on a later segment of key 0 do not count
  };
  const KeyDescriptions k = decode(headWith(entries));
  ASSERT_EQ(k.segmentCount, 2);
  // The first attribute after the segment wins. The second one stands after an attribute, so its
  // 0x0002 and null character 2 must leave no trace.
  EXPECT_EQ(k.segments[0].flags, 0x0004);
  EXPECT_EQ(k.segments[0].nullChar, 1);
  EXPECT_EQ(k.segments[1].flags, 0x0020);
  EXPECT_EQ(k.keyFlags[0], 0);
  EXPECT_EQ(k.keyLen[0], 10);  // no counter suffix
}

TEST(KeyDescriptorsTest, InvalidTablesAreRefusedWithError12) {
  // The length cases go just one byte past the limit: 127 + 127 + 2 is 256 for a plain key 0, and
  // 127 + 125 + 4 is 256 once a duplicate or alternate key gets its suffix. The implicit key fails
  // at 128 because its limit is 127, not 255.
  const struct {
    const char* name;
    std::vector<Entry> entries;
    int32_t keyLength;
  } cases[] = {
      {"key numbers out of order", {seg(0, 255, 0, 4), seg(1, 255, 4, 4), seg(0, 255, 8, 4)}, 20},
      {"no key 0", {seg(1, 255, 0, 4)}, 20},
      {"only an attribute", {attr(1, 'a'), Entry{255, 0, 0, 0}}, 20},
      {"empty table", {Entry{255, 0, 0, 9}}, 20},
      {"key 0 longer than 255", {seg(0, 0, 0, 127), seg(0, 0, 127, 127), seg(0, 0, 254, 2)}, 20},
      {"duplicate key 0 past 255", {seg(0, 0, 0, 127), attr(0x20), seg(0, 0, 127, 125)}, 20},
      {"alternate key past 255", {seg(0, 255, 0, 4), seg(1, 0, 0, 127), seg(1, 0, 127, 125)}, 20},
      {"implicit key longer than 127", {Entry{0, 0, 0, 0}}, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedBy([&] { decode(headWith(c.entries, c.keyLength)); }), kErrKeySize) << c.name;
  }
  // The longest keys that still fit.
  EXPECT_EQ(decode(headWith({seg(0, 0, 0, 127), seg(0, 0, 127, 127), seg(0, 0, 254, 1)})).keyLen[0], 255);
  // 127 + 124 + 4 is exactly 255, the largest value the one-byte keyLen can hold.
  EXPECT_EQ(decode(headWith({seg(0, 255, 0, 4), seg(1, 0, 0, 127), seg(1, 0, 127, 124)})).keyLen[1], 255);
}

// Heads of random bytes with a keyed magic: every table is either refused
// with error 12 or decoded into keys that stay inside their tables.
TEST(KeyDescriptorsTest, GarbageTablesAreRefusedOrDecodeConsistently) {
  // The seed is fixed and the standard defines the output of mt19937, so a failing round comes up
  // again on the next run.
  std::mt19937 random(12345);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> head(kFileHeadSize);
    // The flags byte is random as well, so some heads are decoded with their extension and others
    // from the header alone.
    for (uint8_t& b : head) b = static_cast<uint8_t>(random());
    std::memcpy(head.data(), round % 2 ? "[Kvnkey]" : "[Qrtkey]", 8);
    if (round % 3 == 0) {
      // The empty first descriptor, with a key area that may be too long.
      head[kHdrDescriptors + 3] = 0;
      // Values from 0 to 199 fall on both sides of the 127-byte limit, so this form is both
      // accepted and refused over the rounds.
      putBE16(&head[kHdrKeyLength], static_cast<uint16_t>(random() % 200));
    }
    if (round % 5 == 0) {
      // Mostly valid keys: a run of ascending key numbers.
      for (int e = 0; e < 96; ++e) {
        // The table is split in the head: entry 31 is at byte 228, but entry 32 starts at 256, not
        // at 232.
        uint8_t* entry = e < 32 ? &head[kHdrDescriptors + 4 * e] : &head[kDescriptorExtensionOffset + 4 * (e - 32)];
        // Attribute entries and end marks are left as they are, so these tables still vary in
        // flags and in length.
        if (entry[0] < 254) {
          // Six entries share each number, so e / 6 runs from 0 to 15 and never falls. The upper
          // half of the byte keeps the random offset bits.
          entry[0] = static_cast<uint8_t>((entry[0] & 0xF0) | (e / 6));
          // Keeps the descending bit and limits a length to 15. Six segments then add up to at
          // most 90, or 94 with a suffix, so these keys cannot be refused for their length.
          entry[3] &= 0x8F;
        }
      }
    }
    KeyDescriptions k;
    const int32_t result = raisedBy([&] { k = decode(head); });
    EXPECT_TRUE(result == 0 || result == kErrKeySize) << result;
    (result == 0 ? decoded : refused)++;
    // After a refusal the assignment never took place, so k holds only its defaults and there is
    // nothing to check.
    if (result != 0) continue;
    ASSERT_LE(k.segmentCount, 96);
    ASSERT_GE(k.lastKey, 0);
    ASSERT_LE(k.lastKey, 15);
    for (int key = 0; key < 16; ++key) {
      if (k.keySegCount[key] == 0) continue;
      ASSERT_LE(k.keyFirstSeg[key] + k.keySegCount[key], k.segmentCount);
      // The added 1 is the length byte stored with a key; keyLen already includes the suffix.
      ASSERT_LE(k.keyLen[key] + 1, k.keyBufSize) << "a stored key fits a key buffer";
    }
  }
  // Without these two lower bounds the loop could pass while nearly every table took the same
  // path, and one half of the rule would go untested.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);
}

TEST(KeyDescriptorsTest, FullTableOf96EntriesGetsItsEndMark) {
  // 16 keys of 6 segments use up all 96 entries, so nothing of the 0xFF fill remains to stop the
  // walk. Key 15 then starts at 15 x 6 = 90.
  std::vector<Entry> entries;
  for (int key = 0; key < 16; ++key) {
    for (int s = 0; s < 6; ++s) entries.push_back(seg(key, 255, s, 1));
  }
  const KeyDescriptions k = decode(headWith(entries));
  EXPECT_EQ(k.segmentCount, 96);
  EXPECT_EQ(k.lastKey, 15);
  EXPECT_EQ(k.keyFirstSeg[15], 90);
  EXPECT_EQ(k.keyLen[15], 6 + 4);
}

TEST(KeyDescriptorsTest, TableEndsAfter32EntriesWithoutTheExtensionFlag) {
  std::vector<Entry> entries;
  for (int s = 0; s < 40; ++s) entries.push_back(seg(0, 0, s, 1));
  std::vector<uint8_t> head = headWith(entries);
  EXPECT_EQ(decode(head).segmentCount, 40);
  // Only the flag is cleared; the 8 further entries remain at offset 256. The same bytes must now
  // give 32 segments, and the header holds no end mark of its own to stop the decoder there.
  head[kHdrFlagsA] &= static_cast<uint8_t>(~kFlagADescriptorExtension);
  EXPECT_EQ(decode(head).segmentCount, 32);
}

// A key whose segments run on from header byte 231 to file offset 256 is
// read through the file.
TEST(KeyDescriptorsTest, ReadsTheExtensionFromTheFile) {
  std::vector<Entry> entries;
  // Key 0 takes entries 0..29, so key 1 has its first two segments in the header and the other
  // three in the extension.
  for (int s = 0; s < 30; ++s) entries.push_back(seg(0, 0, s, 1));
  for (int s = 0; s < 5; ++s) entries.push_back(seg(1, 0, 40 + s, 2));  // entries 30..34
  entries.push_back(attr(0x0002, '-'));                                 // entry 35, in the extension
  const std::vector<uint8_t> head = headWith(entries);

  kvtest::TempDir dir;
  const std::string path = dir.file("EXT.DAT");
  const kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  ASSERT_NE(created.fd, 0);
  ASSERT_EQ(kvp::writeAt(created.fd, 0, head.data(), kFileHeadSize), kFileHeadSize);
  DescriptorTable table;
  // The header comes from memory here; just the 256 bytes from offset 256 on are read from the
  // file.
  readDescriptorTable(created.fd, head.data(), table);
  KeyDescriptions k;
  decodeKeyDescriptors(table, 20, k);
  EXPECT_EQ(k.keySegCount[1], 5);
  EXPECT_EQ(k.keyFirstSeg[1], 30);
  EXPECT_EQ(k.segments[34].offset, 44);
  // The attribute in entry 35 belongs to entry 34, the last segment of key 1, whose offset is 40 +
  // 4 = 44.
  EXPECT_EQ(k.segments[34].flags, 0x0002);
  EXPECT_EQ(k.segments[34].nullChar, '-');
  EXPECT_EQ(k.keyLen[1], 10 + 4);

  // A file that ends inside its head cannot give the extension.
  ASSERT_TRUE(kvp::setFileLength(created.fd, 300));
  // With a length of 300 the read can give at most 44 of the 256 bytes. That is a short read and
  // not a reported error, so it is refused at once, without the 50 ms pauses.
  EXPECT_EQ(raisedBy([&] { readDescriptorTable(created.fd, head.data(), table); }), kErrCantOpen);
  kvp::closeFile(created.fd);
}

TEST(KeyDescriptorsTest, ExtensionReadRetriesOnlyFailedReads) {
  std::vector<Entry> entries;
  // 33 entries are one more than the header holds, which makes headWith set the extension flag.
  for (int s = 0; s < 33; ++s) entries.push_back(seg(0, 0, s, 1));
  const std::vector<uint8_t> head = headWith(entries);
  // The first read is not a retry, so 40 retries make 41 reads with 40 pauses. A 40th error can
  // still be followed by a good read, while the 41st ends the loop without another pause. A short
  // read ends it too, however many tries are left.
  const struct {
    const char* name;
    int failures;      // reads that report an error before the good one
    int64_t goodRead;  // what the read after them returns
    int32_t error;
    int pauses;
    int reads;
  } cases[] = {
      {"good at once", 0, 256, 0, 0, 1},
      {"three errors", 3, 256, 0, 3, 4},
      {"forty errors, then good", 40, 256, 0, 40, 41},
      {"forty-one errors", 41, 256, kErrCantOpen, 40, 41},
      {"short read", 0, 100, kErrCantOpen, 0, 1},
      {"errors then short", 2, 0, kErrCantOpen, 2, 3},
  };
  for (const auto& c : cases) {
    int reads = 0, pauses = 0;
    DescriptorTable table;
    const int32_t error = raisedBy([&] {
      readDescriptorTableWith(
          head.data(),
          [&](uint8_t* buffer, uint32_t length) -> int64_t {
            ++reads;
            if (reads <= c.failures) return -1;
            // The whole extension is copied even for the short cases, so the returned count alone
            // must cause the refusal.
            std::memcpy(buffer, head.data() + kDescriptorExtensionOffset, length);
            return c.goodRead;
          },
          [&] { ++pauses; }, table);
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
  }
  // Without the extension flag nothing is read.
  std::vector<uint8_t> small = headWith({seg(0, 0, 0, 1)});
  DescriptorTable table;
  int reads = 0;
  // This reader would fail on every call, so any use of it would show both in the count and as an
  // error raised out of the test.
  readDescriptorTableWith(small.data(), [&](uint8_t*, uint32_t) -> int64_t { return ++reads, -1; }, [] {}, table);
  EXPECT_EQ(reads, 0);
}

TEST(KeyDescriptorsTest, RecordBufferSize) {
  // The base is the two lengths plus 3: 100 + 10 + 3 = 113. With 0xFF in both flag bytes just the
  // two known bits add to it, giving 118. The small cases surround the minimum: 0 + 1 + 3 is
  // raised to 5, 0 + 2 + 3 is 5 by itself, and 1 + 2 + 3 is already 6.
  const struct {
    int32_t maxRecordLength, keyLength;
    uint8_t flagsA, flagsB;
    int32_t size;
  } cases[] = {
      {100, 10, 0, 0, 113},       {100, 10, kFlagADataBlocks, 0, 117},
      {100, 10, 0, kFlagBCompressed, 114}, {100, 10, 0xFF, 0xFF, 118},
      {0, 0, 0, 0, 5},            {0, 1, 0, 0, 5},
      {0, 2, 0, 0, 5},            {1, 1, 0, 0, 5},
      {1, 2, 0, 0, 6},            {32767, 127, kFlagADataBlocks, kFlagBCompressed, 32767 + 127 + 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordBufferSize(c.maxRecordLength, c.keyLength, c.flagsA, c.flagsB), c.size)
        << c.maxRecordLength << "/" << c.keyLength;
  }
}

TEST(KeyDescriptorsTest, LoadKeyTablesFillsTheOpenFile) {
  std::vector<uint8_t> head = headWith({seg(0, 255, 0, 8), attr(0x0020), seg(1, 1, 0x10, 0x86), attr(0x1000, '0')},
                                       8, 200);
  // Has no effect on the keys, but adds 4 to the record buffer size.
  head[kHdrFlagsA] |= kFlagADataBlocks;
  auto file = std::make_unique<OpenFile>();
  std::memset(file.get(), 0, sizeof(OpenFile));
  std::memset(file->segField, 0x77, sizeof file->segField);  // stale values must go
  std::memcpy(file->header, head.data(), kHeaderSize);
  DescriptorTable table;
  assembleDescriptorTable(head.data(), nullptr, table);
  loadKeyTables(*file, table);
  EXPECT_EQ(file->maxRecordLength, 200);
  EXPECT_EQ(file->keyLength, 8);
  EXPECT_EQ(file->recordBufSize, 200 + 8 + 3 + 4);
  // Key 0 gives 5 + 8 = 13 and key 1 gives 5 + 6 = 11, as bit 7 of its length byte 0x86 is not
  // part of the length.
  EXPECT_EQ(file->keyBufSize, 13);
  EXPECT_EQ(file->lastKey, 1);
  EXPECT_EQ(file->keyLen[0], 12);
  EXPECT_EQ(file->keyLen[1], 10);
  EXPECT_EQ(file->keyFlags[0], 0x20);
  EXPECT_EQ(file->keySegCount[1], 1);
  EXPECT_EQ(file->keyFirstSeg[1], 1);
  EXPECT_EQ(file->segField[1], 1);
  EXPECT_EQ(file->segOffset[1], 0x10);
  EXPECT_EQ(file->segLength[1], 0x86);
  EXPECT_EQ(file->segFlags[1], 0x1000);
  EXPECT_EQ(file->segNull[1], '0');
  EXPECT_EQ(file->segField[2], 0);
  EXPECT_EQ(file->autoSegment, 1);

  // A key area a record's 7-bit length byte cannot describe is refused.
  putBE16(file->header + kHdrKeyLength, 128);
  // The table is still the valid one loaded above and has explicit segments, so the error can only
  // come from the header's key area length.
  EXPECT_EQ(raisedBy([&] { loadKeyTables(*file, table); }), kErrKeySize);
}

TEST(KeyDescriptorsTest, MaximumSegmentSize) {
  // For 1024-byte blocks U is 1024 x 1018 = 1042432, and 2000 MiB less 512 bytes holds 2011 whole
  // units. A negative limit counts as 2000, like 0. For 65536-byte blocks a single unit exceeds
  // the limit, so N is raised to 1 and the result is then capped.
  const struct {
    int32_t blockSize, maxMegabytes;
    int64_t size;
  } cases[] = {
      {1024, 0, 1042432LL * 2011 + 512},  // 0 means 2000
      {1024, 2000, 1042432LL * 2011 + 512},
      {1024, 1, 1042432LL + 512},         // (1 MiB - 512) / U rounds to 1
      {1024, -5, 1042432LL * 2011 + 512},
      {8192, 0, 8192LL * 8186 * 31 + 512},
      {2048, 100, 2048LL * 2042 * 25 + 512},
      {65536, 0, kMaxFileEnd},            // one map group is past 2 GiB
      {1024, 4000, kMaxFileEnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maximumSegmentSize(c.blockSize, c.maxMegabytes), c.size) << c.blockSize << " " << c.maxMegabytes;
  }
}

TEST(KeyDescriptorsTest, StorageValues) {
  // The block size is (code + 1) x 1024. The fill limit is rounded down: 20 x 2042 / 100 gives
  // 408. At the 1000 MiB passed below, 250 whole units of 2048 x 2042 bytes fit. When lastSegment
  // is not 0 the file length replaces that figure, and 0x90000000 shows that it is capped as well.
  const struct {
    const char* name;
    uint8_t code, flagsA, fill, separator, lastSegment;
    int64_t length;
    int32_t blockSize, segUnit, fillLimit, fieldSeparator, segmentSize;
  } cases[] = {
      {"data blocks", 1, kFlagADataBlocks, 20, 0, 0, 0, 2048, 2042, 408, 138,
       static_cast<int32_t>(2048LL * 2042 * 250 + 512)},
      {"no data blocks", 0, 0, 20, 0, 0, 0, 1024, 0, 0, 138, 0},
      {"separator byte", 0, kFlagASeparatorByte, 0, ';', 0, 0, 1024, 0, 0, ';', 0},
      {"no separator", 0, kFlagANoSeparator, 0, ';', 0, 0, 1024, 0, 0, -1, 0},
      {"no separator wins", 0, kFlagANoSeparator | kFlagASeparatorByte, 0, ';', 0, 0, 1024, 0, 0, -1, 0},
      {"segment files", 0, kFlagADataBlocks, 50, 0, 2, 123456, 1024, 1018, 509, 138, 123456},
      {"segment length capped", 0, kFlagADataBlocks, 0, 0, 1, 0x90000000LL, 1024, 1018, 0, 138,
       static_cast<int32_t>(kMaxFileEnd)},
      {"largest data blocks", 31, kFlagADataBlocks, 0, 0, 1, 123456, 32768, 32762, 0, 138, 123456},
      {"large blocks without data blocks", 127, 0, 0, 0, 0, 0, 131072, 0, 0, 138, 0},
  };
  for (const auto& c : cases) {
    auto file = std::make_unique<OpenFile>();
    std::memset(file.get(), 0, sizeof(OpenFile));
    file->header[kHdrBlockSizeCode] = c.code;
    file->header[kHdrFlagsA] = c.flagsA;
    file->header[kHdrFillPercent] = c.fill;
    file->header[kHdrSeparator] = c.separator;
    file->header[kHdrLastSegment] = c.lastSegment;
    loadStorageValues(*file, 1000, c.length);
    EXPECT_EQ(file->blockSize, c.blockSize) << c.name;
    EXPECT_EQ(file->segUnit, c.segUnit) << c.name;
    EXPECT_EQ(file->fillLimit, c.fillLimit) << c.name;
    EXPECT_EQ(file->fieldSeparator, c.fieldSeparator) << c.name;
    EXPECT_EQ(file->segmentSize, c.segmentSize) << c.name;
  }
  auto file = std::make_unique<OpenFile>();
  std::memset(file.get(), 0, sizeof(OpenFile));
  file->header[kHdrBlockSizeCode] = 128;
  // 127 is the highest code accepted, as the last case of the table shows, and 128 is refused even
  // without data blocks.
  EXPECT_EQ(raisedBy([&] { loadStorageValues(*file, 0, 0); }), kErrNotKeyed);
  // Data blocks above 32 KiB: slot words cannot name their records.
  for (uint8_t code : {32, 63, 127}) {
    // Code 32 means 33792 bytes, the first size above the 32768 accepted with code 31. Code 127
    // was accepted above without data blocks, so it is the flag that makes the difference here.
    file->header[kHdrBlockSizeCode] = code;
    file->header[kHdrFlagsA] = kFlagADataBlocks;
    EXPECT_EQ(raisedBy([&] { loadStorageValues(*file, 0, 0); }), kErrOffset) << static_cast<int>(code);
  }
}

}  // namespace
}  // namespace kv
