// Records longer than maxRecordLength: continuation pieces written, grown,
// cut back and given back, whole writes and partial ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

std::string pattern(size_t length, char seed) {
  std::string s(length, ' ');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class Continuation : public WriteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    kv::FileLayout l = writeLayout(true, 8, 100);
    l.compressed = GetParam();
    create(l);
  }

  // The data length of every piece of the record with key `key`, the first
  // one included; every piece after the first must say it is one.
  std::vector<int32_t> pieces(const std::string& key) {
    std::vector<int32_t> lengths;
    ReadRecord r;
    if (find(key, r) != 0) return lengths;
    const int32_t address = KVK_getpos(handle_);
    EXPECT_EQ(run([&](OpenFile& f) {
                int32_t at = address;
                for (int32_t n = 0; at != 0 && n < 100; ++n) {
                  kv::requireRecord(f, at);
                  EXPECT_EQ((f.recordBuf[0] & 0x80) != 0, n > 0) << "piece " << n;
                  lengths.push_back(f.dataLength);
                  at = f.nextPiece;
                }
              }),
              0);
    return lengths;
  }

  // Records and pieces in the data blocks of the file.
  int32_t liveSlots() {
    const std::vector<uint8_t> all = fileBytes(path_);
    int32_t live = 0;
    for (size_t at = 512; at + 1024 <= all.size(); at += 1024) {
      if (all[at] != 128) continue;
      for (int32_t k = 1; k <= all[at + 5]; ++k) {
        if (kv::getBE16(all.data() + at + 6 + 2 * k) != 0) ++live;
      }
    }
    return live;
  }
};

TEST_P(Continuation, LongRecordIsStoredInPieces) {
  const std::string data = pattern(250, 'a');
  ASSERT_EQ(insert("K", data), 0);
  EXPECT_EQ(pieces("K"), (std::vector<int32_t>{100, 100, 50}));
  EXPECT_EQ(dataOf("K"), data);
  EXPECT_EQ(recordCount(), 1) << "pieces are not counted";
  EXPECT_EQ(keysInTree(0), 1) << "pieces have no keys";
  EXPECT_EQ(KVK_read(handle_, nullptr, 0, 1), 8 + 250);
}

// A whole write gives the record exactly the data written: pieces it no
// longer needs go, and no piece keeps bytes of the data it replaces.
TEST_P(Continuation, WholeWritesCutTheChainToTheData) {
  struct Case {
    size_t length;
    std::vector<int32_t> pieces;
  } cases[] = {
      {250, {100, 100, 50}}, {120, {100, 20}}, {350, {100, 100, 100, 50}},
      {50, {50}},            {230, {100, 100, 30}}, {200, {100, 100}},
  };
  char seed = 'a';
  for (const Case& c : cases) {
    const std::string data = pattern(c.length, seed++);
    ASSERT_EQ(write("K", data), 0) << c.length;
    EXPECT_EQ(dataOf("K"), data) << c.length;
    EXPECT_EQ(pieces("K"), c.pieces) << c.length;
    EXPECT_EQ(liveSlots(), static_cast<int32_t>(c.pieces.size())) << c.length << ": no piece is left behind";
  }
  EXPECT_EQ(recordCount(), 1);
  EXPECT_EQ(checkStructure(), "");
}

TEST_P(Continuation, PartialWritesReachIntoThePieces) {
  std::string data = pattern(250, 'a');
  ASSERT_EQ(insert("K", data), 0);
  struct Case {
    int32_t offset;
    std::string bytes;
  } cases[] = {
      {150, "XYZ"},               // inside the second piece
      {95, "0123456789"},         // across the first and the second
      {260, "END"},               // beyond the end: the gap is zero-filled
      {199, "ab"},                // across the second and the third
      {450, "far"},               // a piece in between is made of zeros
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ext("K", c.bytes, 0x0002, c.offset), 0) << c.offset;
    if (data.size() < c.offset + c.bytes.size()) data.resize(c.offset + c.bytes.size(), '\0');
    data.replace(static_cast<size_t>(c.offset), c.bytes.size(), c.bytes);
    EXPECT_EQ(dataOf("K"), data) << c.offset;
  }
  EXPECT_EQ(pieces("K"), (std::vector<int32_t>{100, 100, 100, 100, 53}));
  EXPECT_EQ(liveSlots(), 5);
}

TEST_P(Continuation, RemovalGivesEveryPieceBack) {
  ASSERT_EQ(insert("A", pattern(40, 'a')), 0);
  ASSERT_EQ(insert("K", pattern(480, 'k')), 0);
  ASSERT_EQ(insert("Z", pattern(40, 'z')), 0);
  EXPECT_EQ(liveSlots(), 2 + 5);
  ASSERT_EQ(remove("K"), 0);
  EXPECT_EQ(liveSlots(), 2);
  EXPECT_EQ(dataOf("A"), pattern(40, 'a'));
  EXPECT_EQ(dataOf("Z"), pattern(40, 'z'));
}

INSTANTIATE_TEST_SUITE_P(Stored, Continuation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Compressed" : "Plain");
                         });

class FullFile : public WriteTest {};

// A record too long for what is left of the file is refused with 24, and
// the pieces stored before the file ran out are given back.
TEST_F(FullFile, RefusedLongRecordLeavesNoPieces) {
  create(writeLayout(true, 8, 900), 1);  // segments of about 1 MiB, at most 4 of them
  ASSERT_EQ(insert("A", pattern(500, 'a')), 0);
  EXPECT_EQ(insert("B", std::string(5 << 20, 'b')), 24);
  EXPECT_EQ(recordCount(), 1);
  EXPECT_EQ(dataOf("A"), pattern(500, 'a'));
  EXPECT_EQ(checkStructure(), "");
  const std::vector<uint8_t> all = fileBytes(path_);
  int32_t dataBlocks = 0;
  for (size_t at = 512; at + 1024 <= all.size(); at += 1024) dataBlocks += all[at] == 128 ? 1 : 0;
  EXPECT_EQ(dataBlocks, 1) << "the only data block left is A's";
  ASSERT_EQ(insert("C", pattern(3000, 'c')), 0) << "the space is there to be used again";
  EXPECT_EQ(dataOf("C"), pattern(3000, 'c'));
}

class DamagedChain : public WriteTest {};

// A chain that leads into another record does not take it along.
TEST_F(DamagedChain, RemovalStopsAtARecordThatIsNoPiece) {
  create(writeLayout(true, 8, 100));
  ASSERT_EQ(insert("A", pattern(150, 'a')), 0);
  ASSERT_EQ(insert("B", pattern(20, 'b')), 0);
  ReadRecord r;
  ASSERT_EQ(find("B", r), 0);
  const int32_t b = KVK_getpos(handle_);
  ASSERT_EQ(find("A", r), 0);
  const int32_t a = KVK_getpos(handle_);
  // Point A's continuation at B.
  ASSERT_EQ(run([&](OpenFile& f) {
              kv::BlockBuffer& block = kv::getBlock(f, a & ~0xFF, kv::kBlockTypeData);
              const int32_t o = kv::getBE16(block.bytes + 6 + 2 * (a & 0xFF));
              kv::putBE32(block.bytes + 6 + o + 1 + 8 + 2 + 100, static_cast<uint32_t>(b));
              kv::markDirty(block);
            }),
            0);
  ASSERT_EQ(remove("A"), 0);
  EXPECT_EQ(dataOf("B"), pattern(20, 'b'));
  EXPECT_EQ(checkTrees(), "");
}

}  // namespace
}  // namespace kvtest
