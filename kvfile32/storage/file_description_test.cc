/*
 * These tests put data files into a temporary directory, some built by the creator and some from
 * hand-made bytes, and compare the text and error numbers that the description functions give for
 * them. The broken dictionaries start from one good image in which a few bytes are patched, so
 * each expected error belongs to one known change. The last test feeds in random heads and blocks
 * and checks the results against general rules instead of fixed values.
 */
#include "kvfile32/storage/file_description.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/protection.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

class FileDescriptionTest : public ::testing::Test {
 protected:
  // Writes `bytes` as a new file and returns its path.
  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file(name);
    const kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
    // EXPECT is needed here: the ASSERT macros of GoogleTest return without a value, which does
    // not compile in a function returning a string.
    EXPECT_NE(created.fd, 0);
    // The data pointer of an empty vector may be null, so nothing is written and the file keeps
    // length zero, as EMPTY.DAT needs.
    if (!bytes.empty()) kvp::writeAt(created.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    kvp::closeFile(created.fd);
    return path;
  }
  kvtest::TempDir dir_;
};

TEST_F(FileDescriptionTest, DescribesACreatedFile) {
  FileLayout l;
  l.blockSize = 1024;
  l.maxRecordLength = 200;
  l.keyLength = 6;
  l.duplicatePrimaryKeys = true;
  l.keys.resize(2);
  l.keys[0].segments = {SegmentLayout{}};
  l.keys[0].segments[0].length = 6;
  l.keys[1].segments = {SegmentLayout{}};
  l.keys[1].segments[0].field = 4;
  l.keys[1].segments[0].length = 12;
  l.keys[1].segments[0].descending = true;
  l.dictionary = {{"NAME", "Cust\x01"}};
  const std::string path = dir_.file("SHOW.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  std::string text;
  ASSERT_EQ(describeFile(path, text), 0) << text;
  // Both keys are expected four bytes longer than their segments: 6 gives 10 for key 0, and 12
  // gives 16 for key 1. The end address 2560 is the 512-byte head plus two blocks of 1024.
  for (const char* expected :
       {"kind: keyed file (\"[Kvnkey]\")", "block size: 1024 (code 0)", "records in data blocks",
        "max record length: 200", "key 0: length 10, 1 segment(s), flags 0x20, duplicates allowed",
        "key 1: length 16", "segment 1: field 4, offset 0, length 12 descending", "dictionary: 1 entry",
        "[NAME] [Cust\\x01]", "end address: 2560"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// The protection entry holds the password in a form anyone can undo: the
// description names the mode and nothing of the password.
TEST_F(FileDescriptionTest, HidesThePasswordOfAProtectedFile) {
  FileLayout l;
  l.keyLength = 6;
  l.maxRecordLength = 20;
  l.protection.enabled = true;
  l.protection.mode = 1;
  l.protection.password = "SECRET";
  const std::string path = dir_.file("PROT.DAT");
  ASSERT_TRUE(createKeyedFile(path, l).ok());
  std::string text;
  ASSERT_EQ(describeFile(path, text), 0) << text;
  EXPECT_NE(text.find("[EXT] protection mode 1 (password not shown)"), std::string::npos) << text;
  // Scrambling the same password again gives the stored form to search for, since leaking that
  // form would be as bad as leaking the plain text.
  uint8_t scrambled[6];
  scramblePassword(reinterpret_cast<const uint8_t*>("SECRET"), 6, scrambled);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // Any two scrambled bytes, in the form the description prints bytes.
  for (int i = 0; i + 1 < 6; ++i) {
    // Overlapping pairs also catch a partial leak, while a single byte could turn up in the text
    // by chance. Six bytes give five pairs.
    std::string pair;
    for (int j = i; j < i + 2; ++j) {
      char b[8];
      if (scrambled[j] >= 0x20 && scrambled[j] < 0x7F && scrambled[j] != '\\') {
        std::snprintf(b, sizeof b, "%c", scrambled[j]);
      } else {
        std::snprintf(b, sizeof b, "\\x%02X", scrambled[j]);
      }
      pair += b;
    }
    EXPECT_EQ(text.find(pair), std::string::npos) << pair << "\n" << text;
  }
}

TEST_F(FileDescriptionTest, ReportsFilesThatAreNotDataFiles) {
  std::string text;
  EXPECT_EQ(describeFile(dir_.file("MISSING.DAT"), text), kErrNoSuchFile);

  // SHORT.DAT is one byte below the 256 that a head needs; TEXT.DAT is long enough but carries
  // neither magic.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t error;
  } cases[] = {
      {"EMPTY.DAT", {}, kErrNotKeyed},
      {"SHORT.DAT", std::vector<uint8_t>(255, 'x'), kErrNotKeyed},
      {"TEXT.DAT", std::vector<uint8_t>(600, 'x'), kErrNotKeyed},
  };
  for (const auto& c : cases) {
    // Without the clear, a "kind: unknown" left by the previous case could satisfy the check
    // below.
    text.clear();
    EXPECT_EQ(describeFile(writeFile(c.name, c.bytes), text), c.error) << c.name;
    EXPECT_NE(text.find("kind: unknown"), std::string::npos) << text;
  }
  // A keyed header whose file ends before its descriptor extension.
  std::vector<uint8_t> head(300, 0);
  std::memcpy(head.data(), "[Kvnkey]", 8);
  // The 300 bytes cover the 256-byte header but not the extension this flag announces, so the
  // error is a failed open and not an unknown kind.
  head[kHdrFlagsA] = kFlagADescriptorExtension;
  text.clear();
  EXPECT_EQ(describeFile(writeFile("CUT.DAT", head), text), kErrCantOpen);
  // A keyed header with invalid descriptors.
  head.assign(512, 0);
  std::memcpy(head.data(), "[Qrtkey]", 8);
  head[kHdrDescriptors] = 1;  // key 1 first: there is no key 0
  head[kHdrDescriptors + 3] = 4;
  head[kHdrDescriptors + 4] = 0xFF;
  text.clear();
  EXPECT_EQ(describeFile(writeFile("NOKEY0.DAT", head), text), kErrKeySize);
}

// A dictionary block with one entry at slot 1, for breaking in various ways.
std::vector<uint8_t> fileWithDictionary() {
  FileLayout l;
  l.dataBlocks = false;
  l.keyLength = 4;
  // Two entries are needed so that a chain can break after its first entry has been read.
  l.dictionary = {{"ONE"}, {"TWO", "2"}};
  std::vector<uint8_t> image;
  const uint8_t input[4] = {};
  EXPECT_TRUE(buildKeyedFile(l, input, image).ok());
  return image;
}

TEST_F(FileDescriptionTest, BrokenDictionaryLinksGiveErrors) {
  const std::vector<uint8_t> good = fileWithDictionary();
  // One 512-byte head and one 1024-byte block; the fixed offsets patched below depend on this
  // layout.
  ASSERT_EQ(good.size(), 1536u);
  const uint32_t root = getBE32(&good[kHdrDictionaryRoot]);
  // A link combines block address and slot in one number: 513 is slot 1 of the block at 512.
  ASSERT_EQ(root, 512u | 1u);
  // Slot offsets are signed and count from 6 bytes into the block. Hence 0x03FC (1020) points to
  // byte 1026, past the 1024-byte block, and 0xFFF0 is -16.
  const int32_t slot1 = getBE16s(&good[512 + 8]);
  const size_t entry1 = 512 + 6 + slot1;
  // Root 0x0A01 names a well-formed block address, 2560, but the file ends at 1536, so the read
  // comes up short. In the looping row, entry 1 links to itself (0x0201), so the walk collects
  // entries up to the limit of 1000.
  const struct {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    int32_t error;
    size_t before;  // entries read before the break
  } cases[] = {
      {"intact", 0, {}, 0, 2},
      {"slot 0", kHdrDictionaryRoot + 3, {0}, kErrOffset, 0},
      {"slot above the count", kHdrDictionaryRoot + 3, {3}, kErrOffset, 0},
      {"root not a block", kHdrDictionaryRoot, {0, 0, 0x01, 0x01}, kErrBadAddress, 0},
      {"root past the end", kHdrDictionaryRoot, {0, 0, 0x0A, 0x01}, kErrKeyBufferRead, 0},
      {"not a dictionary block", 512, {kBlockTypeKey}, kErrKeyHeaderAddress, 0},
      {"own address wrong", 512 + 1, {0, 0, 0x06, 0}, kErrKeyHeaderAddress, 0},
      {"slot offset negative", 512 + 8, {0xFF, 0xF0}, kErrOffset, 0},
      {"slot offset zero", 512 + 8, {0, 0}, kErrOffset, 0},
      {"slot offset past the block", 512 + 8, {0x03, 0xFC}, kErrOffset, 0},
      {"entry length past the block", entry1 + 8, {0x7F, 0xFF}, kErrOffset, 0},
      {"next link to a bad slot", entry1, {0, 0, 0x02, 0x09}, kErrOffset, 1},
      {"chain loops", entry1, {0, 0, 0x02, 0x01}, kErrOffset, 1000},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (!c.bytes.empty()) std::memcpy(&bytes[c.offset], c.bytes.data(), c.bytes.size());
    // The row's index makes the file name, so no two cases share a file.
    const std::string path = writeFile(std::string("D") + std::to_string(&c - cases) + ".DAT", bytes);
    const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    ASSERT_NE(opened.fd, 0);
    std::vector<StoredDictionaryEntry> entries;
    // The header passed is the patched copy; with the one from the good image, the changed roots
    // would go unnoticed.
    EXPECT_EQ(readDictionaryChain(opened.fd, bytes.data(), entries, 1000), c.error) << c.name;
    EXPECT_EQ(entries.size(), c.before) << c.name;
    kvp::closeFile(opened.fd);
    std::string text;
    EXPECT_EQ(describeFile(path, text), 0) << c.name;  // the head itself is fine
    if (c.error != 0) {
      EXPECT_NE(text.find("the chain breaks off"), std::string::npos) << c.name << "\n" << text;
    }
  }
}

// Headers and heads of random bytes with a keyed magic: every decoder must
// come back with a result or an error number, never run off its buffers.
TEST_F(FileDescriptionTest, GarbageHeadsGiveErrorsNotCrashes) {
  // The fixed seed repeats the same heads on each run, so a failing round can be reproduced.
  std::mt19937 random(12345);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> head(kFileHeadSize);
    for (uint8_t& b : head) b = static_cast<uint8_t>(random());
    std::memcpy(head.data(), round % 2 ? "[Kvnkey]" : "[Qrtkey]", 8);
    if (round % 3 == 0) {
      // The empty first descriptor, with a key area that may be too long.
      head[kHdrDescriptors + 3] = 0;
      putBE16(&head[kHdrKeyLength], static_cast<uint16_t>(random() % 200));
    }
    if (round % 5 == 0) {
      // Mostly valid keys: a run of ascending key numbers.
      for (int e = 0; e < 96; ++e) {
        uint8_t* entry = e < 32 ? &head[kHdrDescriptors + 4 * e] : &head[kDescriptorExtensionOffset + 4 * (e - 32)];
        // First bytes 254 and 255 stay as they are, so some tables still contain these values
        // among the ascending keys.
        if (entry[0] < 254) {
          entry[0] = static_cast<uint8_t>((entry[0] & 0xF0) | (e / 6));
          entry[3] &= 0x8F;
        }
      }
    }
    std::string text;
    const int32_t result = describeHead(head.data(), head.size(), text);
    EXPECT_TRUE(result == 0 || result == kErrKeySize) << result;
    (result == 0 ? decoded : refused)++;
    if (result == 0) {
      // What was accepted is self-consistent.
      DescriptorTable table;
      // The extension is passed just when the header flag announces it; otherwise its random bytes
      // would enter a table that the header does not claim.
      assembleDescriptorTable(head.data(),
                              (head[kHdrFlagsA] & kFlagADescriptorExtension) ? &head[kDescriptorExtensionOffset] : nullptr,
                              table);
      KeyDescriptions k;
      decodeKeyDescriptors(table, getBE16(&head[kHdrKeyLength]), k);
      ASSERT_LE(k.segmentCount, 96);
      ASSERT_GE(k.lastKey, 0);
      ASSERT_LE(k.lastKey, 15);
      for (int key = 0; key < 16; ++key) {
        if (k.keySegCount[key] == 0) continue;
        ASSERT_LE(k.keyFirstSeg[key] + k.keySegCount[key], k.segmentCount);
        ASSERT_LE(k.keyLen[key] + 1, k.keyBufSize) << "a stored key fits a key buffer";
      }
    }
    // Short heads: every length below 256 is refused.
    text.clear();
    // The remainder runs through 0 to 255, so 2000 rounds try each short length at least seven
    // times.
    EXPECT_EQ(describeHead(head.data(), round % 256, text), kErrNotKeyed);
  }
  // Both counts must be substantial, or the checks above could pass while hardly exercising one of
  // the two outcomes.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);

  // A garbage file with a random dictionary root: the walk ends with an
  // error or a result, inside the file.
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> bytes(512 + 4 * 1024);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::memcpy(bytes.data(), "[Kvnkey]", 8);
    bytes[kHdrBlockSizeCode] = 0;
    // Block number 4 gives address 4608, exactly the end of the file, and slot 0 is invalid, so
    // some roots fail at the first step.
    putBE32(&bytes[kHdrDictionaryRoot], (512 + 1024 * (random() % 5)) | (random() % 4));
    for (int b = 0; b < 4; ++b) {
      // A correct type and own address let the walk get past the block checks and reach the random
      // slots and entries.
      bytes[512 + 1024 * b] = kBlockTypeDictionary;
      putBE32(&bytes[512 + 1024 * b + 1], 512 + 1024 * b);
    }
    const std::string path = writeFile("G" + std::to_string(round) + ".DAT", bytes);
    const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    ASSERT_NE(opened.fd, 0);
    std::vector<StoredDictionaryEntry> entries;
    // The result is ignored because random blocks may give either outcome; what must hold is that
    // no entry exceeds its 1024-byte block.
    readDictionaryChain(opened.fd, bytes.data(), entries, 200);
    for (const StoredDictionaryEntry& e : entries) ASSERT_LE(e.data.size(), 1024u);
    kvp::closeFile(opened.fd);
  }
}

}  // namespace
}  // namespace kv
