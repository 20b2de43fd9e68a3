/*
 * Checks the chain walk against damaged files: a sound image is built in memory, a few bytes are
 * overwritten for each case, and the result is written to a temporary folder and walked through a
 * descriptor. A second test feeds it random blocks with just enough valid structure to pass the
 * first checks. The walk takes the header from memory and the blocks from the file, so both must
 * come from the same bytes.
 */
#include "kvfile32/storage/dictionary_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_header.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

class DictionaryChainTest : public ::testing::Test {
 protected:
  // Writes `bytes` as a new file and returns its path.
  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file(name);
    const kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
    EXPECT_NE(created.fd, 0);
    if (!bytes.empty()) kvp::writeAt(created.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    kvp::closeFile(created.fd);
    return path;
  }
  kvtest::TempDir dir_;
};

// A dictionary block with one entry at slot 1, for breaking in various ways.
std::vector<uint8_t> fileWithDictionary() {
  FileLayout l;
  l.dataBlocks = false;
  l.keyLength = 4;
  l.dictionary = {{"ONE"}, {"TWO", "2"}};
  std::vector<uint8_t> image;
  const uint8_t input[4] = {};
  EXPECT_TRUE(buildKeyedFile(l, input, image).ok());
  return image;
}

TEST_F(DictionaryChainTest, BrokenDictionaryLinksGiveErrors) {
  const std::vector<uint8_t> good = fileWithDictionary();
  // A 512-byte head and one 1024-byte block.
  ASSERT_EQ(good.size(), 1536u);
  const uint32_t root = getBE32(&good[kHdrDictionaryRoot]);
  ASSERT_EQ(root, 512u | 1u);
  // With two slots the entries start at block offset 8 + 2 * 2 = 12, so the stored word is 6 and
  // entry1 is 512 + 6 + 6 = 524.
  const int32_t slot1 = getBE16s(&good[512 + 8]);
  const size_t entry1 = 512 + 6 + slot1;
  // Link 0x0201 is slot 1 of the block at 512, so the loop case leads back to its own entry and
  // stops at the limit of 1000; 0x0209 asks for slot 9 of a block that has 2.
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
    // The case's position in the array gives it its own file name, since the exclusive create
    // needs a name not yet in use.
    const std::string path = writeFile(std::string("D") + std::to_string(&c - cases) + ".DAT", bytes);
    const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    ASSERT_NE(opened.fd, 0);
    std::vector<StoredDictionaryEntry> entries;
    EXPECT_EQ(readDictionaryChain(opened.fd, bytes.data(), entries, 1000), c.error) << c.name;
    EXPECT_EQ(entries.size(), c.before) << c.name;
    kvp::closeFile(opened.fd);
  }
}

// A garbage file with a random dictionary root: the walk ends with an
// error or a result, inside the file.
TEST_F(DictionaryChainTest, GarbageChainsEndInsideTheFile) {
  // The fixed seed gives the same files in every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> bytes(512 + 4 * 1024);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    std::memcpy(bytes.data(), "[Kvnkey]", 8);
    bytes[kHdrBlockSizeCode] = 0;
    // Block 4 would begin right at the end of the file and slot 0 is invalid, so some roots are
    // bad and others lead into a block.
    putBE32(&bytes[kHdrDictionaryRoot], (512 + 1024 * (random() % 5)) | (random() % 4));
    for (int b = 0; b < 4; ++b) {
      // A valid type and own address let the walk get past the block check and meet the random
      // counts, offsets and lengths.
      bytes[512 + 1024 * b] = kBlockTypeDictionary;
      putBE32(&bytes[512 + 1024 * b + 1], 512 + 1024 * b);
    }
    const std::string path = writeFile("G" + std::to_string(round) + ".DAT", bytes);
    const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    ASSERT_NE(opened.fd, 0);
    std::vector<StoredDictionaryEntry> entries;
    readDictionaryChain(opened.fd, bytes.data(), entries, 200);
    for (const StoredDictionaryEntry& e : entries) ASSERT_LE(e.data.size(), 1024u);
    kvp::closeFile(opened.fd);
  }
}

}  // namespace
}  // namespace kv
