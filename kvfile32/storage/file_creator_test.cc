/*
 * Creates keyed and indexed files in a temporary folder, reads them back as raw bytes and compares
 * these, and what the header, descriptor and protection decoders make of them, with the layout
 * that went in. Many tests start from one sample layout and change only the settings they are
 * about. Dictionary chains are followed by a walker kept here, which relies on the byte positions
 * and not on the library's own chain reader. The last tests cover refusals: a bad layout must name
 * the offending field and leave no file, and a file that already exists must stay as it was.
 */
#include "kvfile32/storage/file_creator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/protection.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

// Gives an empty vector when the file cannot be opened, so callers that index into the result
// should check its size first. The whole file is read in one call with a 32-bit length, which is
// ample for files this small.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(kvp::fileLength(opened.fd)));
  if (!bytes.empty()) kvp::readAt(opened.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  kvp::closeFile(opened.fd);
  return bytes;
}

// Takes the same route as opening a file: the table is put together from the header and, only if
// the flag in the header says so, from the extension. The null pointer tells
// assembleDescriptorTable that there is no second part. With the flag set the file must have its
// full 512-byte head.
KeyDescriptions keysOf(const std::vector<uint8_t>& file) {
  DescriptorTable table;
  const bool ext = (file[kHdrFlagsA] & kFlagADescriptorExtension) != 0;
  assembleDescriptorTable(file.data(), ext ? file.data() + kDescriptorExtensionOffset : nullptr, table);
  KeyDescriptions keys;
  decodeKeyDescriptors(table, getBE16(&file[kHdrKeyLength]), keys);
  return keys;
}

// Field 255 is the key area, 0 the whole data part, and other numbers are separated data fields.
// The length is given without direction; a descending segment gets bit 0x80 added to its stored
// length byte, so 6 descending is found as 0x86 in the file.
SegmentLayout segment(uint8_t field, uint16_t offset, uint8_t length, bool descending = false, uint16_t flags = 0,
                      uint8_t nullChar = 0) {
  SegmentLayout s;
  s.field = field;
  s.offset = offset;
  s.length = length;
  s.descending = descending;
  s.flags = flags;
  s.nullChar = nullChar;
  return s;
}

// A customer file: key 0 on the key area, key 1 on two data fields.
FileLayout customerLayout() {
  // The refusal tests spoil one setting of this layout at a time, so it must stay valid as a
  // whole. Fill percent and compression both depend on data blocks here, which matters to the
  // cases that switch data blocks off.
  FileLayout l;
  l.blockSize = 2048;
  l.dataBlocks = true;
  l.maxRecordLength = 400;
  l.keyLength = 10;
  l.maxRecords = 5000;
  l.fillPercent = 15;
  l.compressed = true;
  l.keys.resize(2);
  l.keys[0].segments = {segment(255, 0, 10)};
  // The first segment carries flag 0x0002 and a blank as null character, the second is descending.
  // Together they are 20 + 6 = 26 bytes of key value.
  l.keys[1].segments = {segment(2, 0, 20, false, 0x0002, ' '), segment(3, 4, 6, true)};
  // Allowed only because this is key 1; the same setting on key 0 is refused.
  l.keys[1].unique = true;
  return l;
}

// The chain of dictionary entries as this test reads it from the file
// bytes: every link is followed and checked, forwards and back.
struct WalkedEntry {
  uint32_t link;
  std::vector<uint8_t> data;
};

// Needs a file with a complete header. A link is a block address with the slot number in its low
// byte, which works because block addresses are multiples of 256: 2561 is slot 1 of the block at
// 2560.
std::vector<WalkedEntry> walkDictionary(const std::vector<uint8_t>& file) {
  const int32_t blockSize = blockSizeFromCode(file[kHdrBlockSizeCode]);
  std::vector<WalkedEntry> chain;
  uint32_t link = getBE32(&file[kHdrDictionaryRoot]);
  uint32_t previous = 0;
  // The count ends the walk if the links form a cycle; the caller's check of the chain length then
  // fails.
  while (link != 0 && chain.size() < 10000) {
    const uint32_t block = link & ~0xFFu, slot = link & 0xFF;
    EXPECT_GE(slot, 1u);
    EXPECT_LE(block + blockSize, file.size());
    // EXPECT failures do not stop the function, so this break is what keeps the reads below inside
    // the file.
    if (slot == 0 || block + blockSize > file.size()) break;
    const uint8_t* b = &file[block];
    EXPECT_EQ(b[0], kBlockTypeDictionary);
    EXPECT_EQ(getBE32(b + 1), block);
    EXPECT_LE(slot, b[5]);
    // Slots count from 1 and their words are signed offsets from byte 6 of the block. The word of
    // slot 1 therefore stands at byte 8, and an offset of 100 means an entry at byte 106.
    const int32_t offset = getBE16s(b + 6 + 2 * slot);
    EXPECT_GT(offset, 0);
    const uint8_t* e = b + 6 + offset;
    // The stored length includes the entry's own 10-byte head: next link, previous link (4 bytes
    // each) and this length word. An entry without data thus has length 10.
    const int32_t length = getBE16(e + 8);
    EXPECT_GE(length, 10);
    EXPECT_LE(6 + offset + length, blockSize);
    // The first entry must have 0 as its previous link, each later one the link by which the walk
    // reached the entry before it.
    EXPECT_EQ(getBE32(e + 4), previous) << "previous link of entry " << chain.size();
    chain.push_back(WalkedEntry{link, std::vector<uint8_t>(e + 10, e + length)});
    previous = link;
    link = getBE32(e);
  }
  return chain;
}

// Builds the stored form of an entry's fields, a length byte before each one: {"X"} becomes the
// two bytes 1, 'X'. Fields must be at most 255 bytes long, or the length byte would wrap.
std::vector<uint8_t> fieldsOf(const std::vector<std::string>& fields) {
  std::vector<uint8_t> data;
  for (const std::string& f : fields) {
    data.push_back(static_cast<uint8_t>(f.size()));
    data.insert(data.end(), f.begin(), f.end());
  }
  return data;
}

// GoogleTest builds a new fixture object for each test, and with it a new temporary folder object.
// Inside one test a path can be created only once, because creation is exclusive; names used for
// refused files can be repeated.
class FileCreatorTest : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
};

// Covers each part of a small file in turn: header fields, the first block map and the key
// descriptors.
TEST_F(FileCreatorTest, KeyedFileWithDataBlocksDecodesBack) {
  const std::string path = dir_.file("CUST.DAT");
  const LayoutResult r = createKeyedFile(path, customerLayout());
  ASSERT_TRUE(r.ok()) << r.message;
  const std::vector<uint8_t> file = readWholeFile(path);
  ASSERT_EQ(file.size(), 512u + 2048u);  // head and the first block map

  EXPECT_EQ(recognizeFileKind(file.data(), file.size()), FileKind::Keyed);
  const KeyedHeader h = decodeKeyedHeader(file.data());
  // New files carry the KVN magic; the decoder sets this flag for the QRT one.
  EXPECT_FALSE(h.qrtMagic);
  EXPECT_EQ(h.maxRecordLength, 400);
  EXPECT_EQ(h.keyLength, 10);
  EXPECT_EQ(h.maxRecords, 5000u);
  EXPECT_EQ(h.recordCount, 0u);
  EXPECT_EQ(h.changeCounter, 0u);
  // The end address equals the file length, so the next block would be appended right behind the
  // block map.
  EXPECT_EQ(h.endAddress, 512u + 2048u);
  EXPECT_EQ(h.freeBlockHint, 0u);
  EXPECT_EQ(h.freeRecordHint, 0u);
  for (uint32_t root : h.keyRoot) EXPECT_EQ(root, 0u);
  EXPECT_EQ(blockSizeFromCode(h.blockSizeCode), 2048);
  // An exact comparison: the default separator sets no flag, and three descriptor segments need no
  // extension.
  EXPECT_EQ(h.flagsA, kFlagADataBlocks);
  EXPECT_EQ(h.flagsB, kFlagBCompressed);
  EXPECT_EQ(h.fillPercent, 15);
  EXPECT_EQ(h.dictionaryRoot, 0u);
  EXPECT_EQ(h.lastSegment, 0);

  // The block map at 512 lists itself and nothing else.
  const uint8_t* map = &file[512];
  EXPECT_EQ(map[0], kBlockTypeMap);
  EXPECT_EQ(getBE32(map + 1), 512u);
  EXPECT_EQ(map[6], kBlockTypeMap);
  // Entries are one byte each behind the 6-byte block head, so a 2048-byte map has 2042 of them.
  // Entry 0 stands for the map's own block and was checked above.
  for (int e = 1; e < 2048 - 6; ++e) ASSERT_EQ(map[6 + e], 0) << "entry " << e;

  const KeyDescriptions k = keysOf(file);
  EXPECT_EQ(k.lastKey, 1);
  // Key 0 without duplicates is stored at its plain length, here the 10 bytes of the key area.
  EXPECT_EQ(k.keyLen[0], 10);
  // Segments of 20 and 6 bytes, and 4 more bytes that this key stores although it is unique.
  EXPECT_EQ(k.keyLen[1], 26 + 4);
  EXPECT_EQ(k.keyFlags[1], 0x01);
  ASSERT_EQ(k.segmentCount, 3);
  EXPECT_EQ(k.segments[1].field, 2);
  // Key-wide settings are kept in the segment flags of the file: 0x0002 from the layout combined
  // with 0x0001 for unique gives 0x0003. That is why a layout may not put key-wide bits into
  // segment flags itself.
  EXPECT_EQ(k.segments[1].flags, 0x0003);  // its own upper-case flag and the unique bit
  EXPECT_EQ(k.segments[1].nullChar, ' ');
  EXPECT_EQ(k.segments[2].offset, 4);
  EXPECT_EQ(k.segments[2].length, 0x86);
  EXPECT_EQ(recordBufferSize(400, 10, h.flagsA, h.flagsB), 400 + 10 + 3 + 4 + 1);
}

// The block size is recorded in the header but no block is written, so the file ends at 512 even
// with 4096-byte blocks.
TEST_F(FileCreatorTest, FileWithoutDataBlocksIsOnlyItsHead) {
  FileLayout l;
  l.dataBlocks = false;
  l.blockSize = 4096;
  l.maxRecordLength = 80;
  l.keyLength = 8;
  l.separator = SeparatorKind::Byte;
  l.separatorByte = ';';
  l.fixedKeys = true;
  l.counterCheck = true;
  l.keys.resize(1);
  l.keys[0].segments = {segment(255, 0, 8)};
  l.duplicatePrimaryKeys = true;
  const std::string path = dir_.file("PLAIN.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  const std::vector<uint8_t> file = readWholeFile(path);
  ASSERT_EQ(file.size(), 512u);
  const KeyedHeader h = decodeKeyedHeader(file.data());
  EXPECT_EQ(h.endAddress, 512u);
  // None of the three settings implies the data block flag, which must be absent here.
  EXPECT_EQ(h.flagsA, kFlagASeparatorByte | kFlagAFixedKeys | kFlagACounterCheck);
  EXPECT_EQ(h.separator, ';');
  EXPECT_EQ(h.fillPercent, 0);
  // Takes more than the flag: the function looks at the header as a whole, and a header can have
  // the flag set without the check being in force.
  EXPECT_TRUE(counterCheckInForce(file.data()));
  const KeyDescriptions k = keysOf(file);
  EXPECT_EQ(k.keyFlags[0], 0x20);
  // Allowing duplicates adds 4 bytes to key 0, so 8 becomes 12; without them it would keep the
  // length of its segment.
  EXPECT_EQ(k.keyLen[0], 12);
}

// An empty key list is valid as long as there is a key area. The decoder then makes up key 0 from
// the whole area, which is why its length is 12 although no segment was given.
TEST_F(FileCreatorTest, NoKeysGiveTheEmptyFirstDescriptor) {
  FileLayout l;
  l.keyLength = 12;
  l.maxRecordLength = 50;
  l.separator = SeparatorKind::None;
  const std::string path = dir_.file("KEYAREA.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  const std::vector<uint8_t> file = readWholeFile(path);
  EXPECT_EQ(file[kHdrDescriptors + 3], 0);
  EXPECT_EQ(file[kHdrFlagsA], kFlagADataBlocks | kFlagANoSeparator);
  const KeyDescriptions k = keysOf(file);
  EXPECT_TRUE(k.implicitKey);
  EXPECT_EQ(k.keyLen[0], 12);
}

TEST_F(FileCreatorTest, DescriptorExtensionOnlyBeyond32Entries) {
  // Key 0: 20 segments with attributes (40 entries) or 16 segments (32).
  for (int segments : {16, 20}) {
    FileLayout l;
    l.keyLength = 40;
    l.maxRecordLength = 10;
    l.keys.resize(2);
    for (int s = 0; s < segments; ++s) {
      // Flag 0x0008 makes each segment take a second descriptor entry for its attributes. The
      // offsets 0 to 19 stay inside the 40-byte key area.
      l.keys[0].segments.push_back(segment(255, static_cast<uint16_t>(s), 1, false, 0x0008, 0));
    }
    // This key adds one entry. With 16 segments before it the total is 16 * 2 + 1 = 33, the
    // smallest number that needs the extension.
    l.keys[1].segments = {segment(0, 0, 10)};
    const std::string path = dir_.file("EXT" + std::to_string(segments) + ".DAT");
    ASSERT_TRUE(createKeyedFile(path, l).ok());
    const std::vector<uint8_t> file = readWholeFile(path);
    // 33 or 41 entries (segments, their attributes, key 1): the table
    // continues at 256.
    EXPECT_NE(file[kHdrFlagsA] & kFlagADescriptorExtension, 0) << segments;
    const KeyDescriptions k = keysOf(file);
    // Attribute entries are not counted as segments: 40 entries decode to 20 segments.
    EXPECT_EQ(k.keySegCount[0], segments);
    EXPECT_EQ(k.keyFirstSeg[1], segments);
    EXPECT_EQ(k.segments[segments - 1].flags, 0x0008);
    // Key 1 comes last in the table, so finding its data-part segment here shows that the entries
    // beyond the first 32 were read.
    EXPECT_EQ(k.segments[segments].field, 0);
  }
  FileLayout l;
  l.keyLength = 40;
  // Spreads 32 plain segments over 16 keys, two each: key 0 gets s = 0 and s = 16. Without
  // attributes that is exactly 32 entries, the most the header holds by itself.
  for (int s = 0; s < 32; ++s) {
    if (l.keys.size() < 16) l.keys.emplace_back();
    l.keys[s % 16].segments.push_back(segment(255, static_cast<uint16_t>(s), 1));
  }
  const std::string path = dir_.file("EXACT32.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  const std::vector<uint8_t> file = readWholeFile(path);
  EXPECT_EQ(file[kHdrFlagsA] & kFlagADescriptorExtension, 0);
  // Without the flag the extension area must stay zero.
  for (int i = 256; i < 512; ++i) ASSERT_EQ(file[i], 0) << i;
  const KeyDescriptions k = keysOf(file);
  EXPECT_EQ(k.segmentCount, 32);
  EXPECT_EQ(k.lastKey, 15);
}

// An indexed file has no blocks at all when new; its length is the 512-byte head whatever
// maxRecords says.
TEST_F(FileCreatorTest, IndexedFile) {
  const std::string path = dir_.file("NUMBERS.IDX");
  ASSERT_TRUE(createIndexedFile(path, 120, 1000).ok());
  const std::vector<uint8_t> file = readWholeFile(path);
  ASSERT_EQ(file.size(), 512u);
  EXPECT_EQ(recognizeFileKind(file.data(), file.size()), FileKind::Indexed);
  const IndexedHeader h = decodeIndexedHeader(file.data());
  EXPECT_EQ(h.recordLength, 120);
  EXPECT_EQ(h.maxRecords, 1000u);
  EXPECT_EQ(h.highestRecord, 0u);

  EXPECT_EQ(createIndexedFile(dir_.file("A.IDX"), 0, 0).error, kErrRecordSize);
  // 65535 is the longest record allowed, so this is the first value above the range.
  EXPECT_EQ(createIndexedFile(dir_.file("A.IDX"), 65536, 0).error, kErrRecordSize);
  // 3,000,000 records of 1000 bytes would end near 3,000,000,000, past the limit of 2,147,483,648.
  EXPECT_EQ(createIndexedFile(dir_.file("A.IDX"), 1000, 3000000).error, kErrLength);
  // All three refusals used this name, so one check shows that none of them left a file.
  EXPECT_FALSE(kvp::fileExists(dir_.file("A.IDX")));
}

// Three short entries fit one dictionary block. It follows the block map, at 512 + 2048 = 2560,
// and the first entry has slot 1, which makes its link 2561.
TEST_F(FileCreatorTest, DictionaryChainIsWalkableBothWays) {
  FileLayout l = customerLayout();
  l.dictionary = {{"FIELDS", "NAME", "STREET"}, {"TITLE", "Customers"}, {"X"}};
  const std::string path = dir_.file("DICT.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  const std::vector<uint8_t> file = readWholeFile(path);
  ASSERT_EQ(file.size(), 512u + 2 * 2048u);
  EXPECT_EQ(decodeKeyedHeader(file.data()).endAddress, 512u + 2 * 2048u);
  EXPECT_EQ(file[512 + 6 + 1], kBlockTypeDictionary);  // map entry of the dictionary block
  // The map entry after the dictionary block is still free.
  EXPECT_EQ(file[512 + 6 + 2], 0);
  const std::vector<WalkedEntry> chain = walkDictionary(file);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].link, (512u + 2048u) | 1u);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].data, fieldsOf(l.dictionary[i])) << i;
}

// Each case forces a second block for the reason in its name. The chain must cross from block to
// block without losing an entry or its order.
TEST_F(FileCreatorTest, LargeDictionarySpillsIntoMoreBlocks) {
  const struct {
    const char* name;
    int32_t blockSize;
    bool dataBlocks;
    size_t entries, fieldSize;
  } cases[] = {
      {"more than 255 slots", 8192, true, 300, 2},
      {"more than a block", 1024, false, 40, 100},
      // Slot words are signed 16-bit offsets: entries of a 128 KiB block must
      // start within 32 KiB of its head. (Files with data blocks do not take
      // blocks above 32 KiB.)
      {"slot offsets within reach", 131072, false, 30, 250},
  };
  for (const auto& c : cases) {
    FileLayout l;
    l.blockSize = c.blockSize;
    l.dataBlocks = c.dataBlocks;
    l.keyLength = 4;
    // With 250-byte fields an entry takes 10 + 6 * 251 bytes and the name field, about 1520.
    // Thirty of them are some 45,600 bytes: they would fit into 128 KiB, but the last would start
    // beyond the reach of a signed slot word. With 1024-byte blocks and 100-byte fields an entry
    // is about 620 bytes, so each one needs its own block.
    for (size_t i = 0; i < c.entries; ++i) {
      l.dictionary.push_back({"F" + std::to_string(i), std::string(c.fieldSize, 'a'), std::string(c.fieldSize, 'b'),
                              std::string(c.fieldSize, 'c'), std::string(c.fieldSize, 'd'),
                              std::string(c.fieldSize, 'e'), std::string(c.fieldSize, 'f')});
    }
    const std::string path = dir_.file(std::string("BIG") + std::to_string(c.blockSize) + ".DAT");
    ASSERT_TRUE(createKeyedFile(path, l).ok()) << c.name;
    const std::vector<uint8_t> file = readWholeFile(path);
    const std::vector<WalkedEntry> chain = walkDictionary(file);
    ASSERT_EQ(chain.size(), c.entries) << c.name;
    uint32_t lastBlock = 0;
    size_t blocks = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].data, fieldsOf(l.dictionary[i])) << c.name << " entry " << i;
      // Counts changes of block along the chain. This equals the number of blocks as long as the
      // chain does not return to an earlier one. The start value 0 is no dictionary block, since
      // blocks begin at 512.
      if ((chain[i].link & ~0xFFu) != lastBlock) ++blocks;
      lastBlock = chain[i].link & ~0xFFu;
    }
    EXPECT_GT(blocks, 1u) << c.name;
    // With data blocks the block map takes the first block position, and the dictionary starts one
    // block later.
    const uint32_t first = c.dataBlocks ? 1 : 0;
    EXPECT_EQ(decodeKeyedHeader(file.data()).endAddress, 512u + (first + blocks) * c.blockSize) << c.name;
    EXPECT_EQ(file.size(), 512u + (first + blocks) * c.blockSize) << c.name;
    if (c.dataBlocks) {
      for (size_t b = 1; b <= blocks; ++b) EXPECT_EQ(file[512 + 6 + b], kBlockTypeDictionary) << c.name;
      // The entry behind the last dictionary block must be free, so no block was reserved without
      // being used.
      EXPECT_EQ(file[512 + 6 + blocks + 1], 0) << c.name;
    }
  }
}

// The protection entry must be second in the chain in both runs, with or without an entry of the
// layout's own before it.
TEST_F(FileCreatorTest, ProtectionIsAnExtEntryBehindTheFirst) {
  for (bool ownEntries : {false, true}) {
    FileLayout l = customerLayout();
    if (ownEntries) l.dictionary = {{"FIELDS", "NAME"}};
    l.protection.enabled = true;
    l.protection.mode = kProtectReadOnly;
    l.protection.password = "secret";
    const std::string path = dir_.file(ownEntries ? "PROT2.DAT" : "PROT1.DAT");
    ASSERT_TRUE(createKeyedFile(path, l).ok());
    const std::vector<uint8_t> file = readWholeFile(path);
    const std::vector<WalkedEntry> chain = walkDictionary(file);
    // Lookups by name begin with the second entry of the chain.
    ASSERT_EQ(chain.size(), 2u);
    if (ownEntries) {
      EXPECT_EQ(chain[0].data, fieldsOf(l.dictionary[0]));
    } else {
      // The filler is one field of length 0, which is a single zero byte.
      EXPECT_EQ(chain[0].data, std::vector<uint8_t>{0});
    }
    const std::vector<uint8_t>& ext = chain[1].data;
    ASSERT_GE(ext.size(), 4u);
    EXPECT_EQ(std::string(ext.begin() + 1, ext.begin() + 4), "EXT");
    // Fields 2, 3 and 4 as the open path finds them.
    size_t p = 4;
    ASSERT_EQ(ext[p], 0);  // field 2 empty
    p += 1;
    const size_t n3 = ext[p];
    ASSERT_EQ(n3, 1 + l.protection.password.size());
    const uint8_t* field3 = &ext[p + 1];
    EXPECT_EQ(field3[0], kProtectReadOnly);
    p += 1 + n3;
    ASSERT_EQ(ext[p], 2);
    const uint8_t* field4 = &ext[p + 1];
    // Nothing may follow the check value: 13 + 3 = 16 bytes in all.
    ASSERT_EQ(p + 3, ext.size());

    // The password is passed in plain form, as a caller opening the file would give it.
    const uint8_t* pw = reinterpret_cast<const uint8_t*>("secret");
    const ProtectionDecision right =
        decideProtection(field3, static_cast<int32_t>(n3), field4, 2, file.data(), pw, 6);
    EXPECT_EQ(right.outcome, ProtectionOutcome::kOpen);
    EXPECT_TRUE(right.passwordMatched);
    const ProtectionDecision none = decideProtection(field3, static_cast<int32_t>(n3), field4, 2, file.data(), nullptr, 0);
    // Without a password the mode decides, and this mode still lets the file be read.
    EXPECT_EQ(none.outcome, ProtectionOutcome::kReadOnly);
    // The check value ties field 3 to header bytes 232..235.
    std::vector<uint8_t> changed(file.begin(), file.begin() + 256);
    // One changed bit is enough: the right password no longer helps, because the stored check
    // value does not fit the header any more.
    changed[kHdrProtectionInput] ^= 1;
    EXPECT_EQ(decideProtection(field3, static_cast<int32_t>(n3), field4, 2, changed.data(), pw, 6).outcome,
              ProtectionOutcome::kIncorrect);
  }
}

// Each case spoils a fresh copy of the sample layout. The message must begin with the path of the
// field, and no file may appear.
TEST_F(FileCreatorTest, BadLayoutsAreRefusedWithTheFieldNamed) {
  const struct {
    const char* name;
    std::function<void(FileLayout&)> spoil;
    int32_t error;
    const char* field;
  } cases[] = {
      {"block size not in KiB", [](FileLayout& l) { l.blockSize = 1500; }, kErrLength, "blockSize"},
      {"block size too large", [](FileLayout& l) { l.blockSize = 129 * 1024; }, kErrLength, "blockSize"},
      {"block size 0", [](FileLayout& l) { l.blockSize = 0; }, kErrLength, "blockSize"},
      {"data blocks above 32 KiB",
       [](FileLayout& l) {
         l.dataBlocks = true;
         l.blockSize = 33 * 1024;
       },
       kErrLength, "blockSize"},
      {"record length", [](FileLayout& l) { l.maxRecordLength = 40000; }, kErrRecordSize, "maxRecordLength"},
      {"key area length", [](FileLayout& l) { l.keyLength = 128; }, kErrKeySize, "keyLength"},
      {"max records", [](FileLayout& l) { l.maxRecords = 0x80000000u; }, kErrLength, "maxRecords"},
      {"fill percent", [](FileLayout& l) { l.fillPercent = 100; }, kErrLength, "fillPercent"},
      {"fill without data blocks", [](FileLayout& l) { l.dataBlocks = false; }, kErrLength, "fillPercent"},
      {"compression without data blocks",
       [](FileLayout& l) {
         // The sample layout also has a fill percent, which is reported before compression. It has
         // to be cleared for this case to reach the compression check.
         l.dataBlocks = false;
         l.fillPercent = 0;
       },
       kErrLength, "compressed"},
      {"too many keys", [](FileLayout& l) { l.keys.resize(17, l.keys[1]); }, kErrKeyNumber, "keys"},
      {"key without segments", [](FileLayout& l) { l.keys[1].segments.clear(); }, kErrKeySize, "keys[1].segments"},
      {"segment length 0", [](FileLayout& l) { l.keys[1].segments[1].length = 0; }, kErrKeySize,
       "keys[1].segments[1].length"},
      {"segment length 128", [](FileLayout& l) { l.keys[1].segments[1].length = 128; }, kErrKeySize,
       "keys[1].segments[1].length"},
      {"segment offset", [](FileLayout& l) { l.keys[1].segments[0].offset = 4096; }, kErrKeySize,
       "keys[1].segments[0].offset"},
      {"key 15 offset", [](FileLayout& l) {
         // Key 15 has a smaller offset range than the others: 0xF00 (3840) is refused here, while
         // the case before needed 4096 on key 1.
         l.keys.resize(16, l.keys[1]);
         l.keys[15].segments[0].offset = 0xF00;
       },
       kErrKeySize, "keys[15].segments[0].offset"},
      {"segment past the key area", [](FileLayout& l) { l.keys[0].segments[0].offset = 1; }, kErrKeySize,
       "keys[0].segments[0]"},
      {"segment past the data part", [](FileLayout& l) { l.keys[1].segments[0] = segment(0, 390, 20); }, kErrKeySize,
       "keys[1].segments[0]"},
      {"data segment without data", [](FileLayout& l) {
         // The key area segment of key 0 stays valid, so the first complaint is about key 1, whose
         // segments lie in data that no longer exists.
         l.maxRecordLength = 0;
         l.compressed = false;
       },
       kErrKeySize, "keys[1].segments[0].field"},
      {"key-wide flag in segment flags", [](FileLayout& l) { l.keys[1].segments[1].flags = 0x0021; }, kErrKeySize,
       "keys[1].segments[1].flags"},
      {"unique key 0", [](FileLayout& l) { l.keys[0].unique = true; }, kErrKeySize, "keys[0].unique"},
      {"stored key too long",
       [](FileLayout& l) {
         // Both segments are valid alone and lie within the 400 data bytes. Their sum of 252 plus
         // the 4 extra bytes makes a stored key of 256 bytes, which is too long.
         l.keys[1].segments = {segment(0, 0, 127), segment(0, 127, 125)};
       },
       kErrKeySize, "keys[1]"},
      {"no key at all",
       [](FileLayout& l) {
         // Clearing the keys alone would be valid, since the key area gives an implicit key 0;
         // with its length also 0 nothing is left to find records by.
         l.keys.clear();
         l.keyLength = 0;
       },
       kErrKeySize, "keys"},
      {"duplicates without key 0 segments",
       [](FileLayout& l) {
         l.keys.clear();
         l.duplicatePrimaryKeys = true;
       },
       kErrKeySize, "duplicatePrimaryKeys"},
      {"too many descriptor entries",
       [](FileLayout& l) {
         // The flag costs each segment a second entry, so these add 100 entries. At one byte each
         // they keep the key itself short, and the table is what overflows.
         for (int s = 0; s < 50; ++s) l.keys[1].segments.push_back(segment(1, 0, 1, false, 0x0002));
       },
       kErrKeySize, "keys"},
      {"dictionary entry without fields", [](FileLayout& l) { l.dictionary = {{"A"}, {}}; }, kErrLength,
       "dictionary[1]"},
      {"dictionary field too long", [](FileLayout& l) { l.dictionary = {{"A", std::string(256, 'x')}}; }, kErrLength,
       "dictionary[0][1]"},
      {"dictionary entry too long",
       [](FileLayout& l) { l.dictionary = {DictionaryEntry(9, std::string(250, 'x'))}; }, kErrLength,
       "dictionary[0]"},
      {"own EXT entry", [](FileLayout& l) { l.dictionary = {{"EXT", "", "x"}}; }, kErrLength, "dictionary[0]"},
      {"protection mode", [](FileLayout& l) {
         l.protection.enabled = true;
         l.protection.mode = 4;
         l.protection.password = "pw";
       },
       kErrLength, "protection.mode"},
      {"empty password", [](FileLayout& l) { l.protection.enabled = true; }, kErrLength, "protection.password"},
      {"long password", [](FileLayout& l) {
         l.protection.enabled = true;
         l.protection.password = "123456789";
       },
       kErrLength, "protection.password"},
      {"password scrambling to 0", [](FileLayout& l) {
         l.protection.enabled = true;
         // The last character equals the scramble byte and would be stored as 0. Taking it from
         // libraryConstants keeps the case right if that constant differs.
         l.protection.password = std::string("ab") + static_cast<char>(libraryConstants().scrambleByte);
       },
       kErrLength, "protection.password"},
  };
  for (const auto& c : cases) {
    FileLayout l = customerLayout();
    c.spoil(l);
    const std::string path = dir_.file("BAD.DAT");
    const LayoutResult r = createKeyedFile(path, l);
    EXPECT_EQ(r.error, c.error) << c.name << ": " << r.message;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.message.rfind(c.field, 0), 0u) << c.name << ": " << r.message;
    EXPECT_FALSE(kvp::fileExists(path)) << c.name;
  }
}

// Exclusive creation: the second call fails, and the indexed file made first is still recognised
// as one.
TEST_F(FileCreatorTest, AnExistingFileIsNeverOverwritten) {
  const std::string path = dir_.file("TAKEN.DAT");
  ASSERT_TRUE(createIndexedFile(path, 10, 0).ok());
  const LayoutResult r = createKeyedFile(path, customerLayout());
  EXPECT_EQ(r.error, kErrCantOpen);
  EXPECT_NE(r.message.find("exists"), std::string::npos) << r.message;
  // Eight bytes are enough to tell the kind. The temporary vector lives until the end of the full
  // expression, so its pointer stays valid during the call.
  EXPECT_EQ(recognizeFileKind(readWholeFile(path).data(), 8), FileKind::Indexed);
  // A missing folder gives the same error number as an existing file; only the message tells them
  // apart.
  EXPECT_EQ(createKeyedFile(dir_.file("NOFOLDER") + "\\X.DAT", customerLayout()).error, kErrCantOpen);
}

}  // namespace
}  // namespace kv
