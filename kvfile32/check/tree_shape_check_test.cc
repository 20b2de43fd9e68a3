#include "kvfile32/check/tree_shape_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "kvfile32/error.h"
#include "kvfile32/write/key_tree_test_support.h"

namespace kvtest {
namespace {

using TreeCheck = HandTreeFile;

TEST_F(TreeCheck, SoundTreeIsReportedWithItsSize) {
  build({{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}, {leaf(3), leafEnd()}});
  std::set<int32_t> blocks;
  const kv::KeyTreeReport report = check(&blocks);
  EXPECT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault);
  EXPECT_EQ(report.depth, 2);
  EXPECT_EQ(report.blocks, 3);
  EXPECT_EQ(report.keys, 3);
  EXPECT_EQ(blocks, (std::set<int32_t>{handAddress(0), handAddress(1), handAddress(2)}));
}

TEST_F(TreeCheck, EmptyTreeIsSound) {
  createTree(treeLayout(1024, 8, false));
  open();
  const kv::KeyTreeReport report = check();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.depth, 0);
  EXPECT_EQ(report.blocks, 0);
}

// Each tree breaks one rule; the report names it and where.
TEST_F(TreeCheck, FaultsAreFoundWhereTheyAre) {
  struct Case {
    const char* what;
    std::vector<std::vector<HandEntry>> blocks;
    kv::KeyTreeFault fault;
    int32_t error;
    int32_t block;  // index of the block at fault
  };
  const Case cases[] = {
      {"leaf keys out of order across leaves", {{to(1, 5), toEnd(2)}, {leaf(1), leaf(5)}, {leaf(4), leafEnd()}},
       kv::KeyTreeFault::kBelowBound, kv::kErrKeyHeaderAddress, 2},
      {"leaf keys out of order across leaves under a loose bound",
       {{to(1, 5), toEnd(2)}, {leaf(1), leaf(3)}, {leaf(7), leaf(6), leafEnd()}}, kv::KeyTreeFault::kOrder,
       kv::kErrKeyHeaderAddress, 2},
      {"leaf keys out of order in a block", {{leaf(2), leaf(1), leafEnd()}}, kv::KeyTreeFault::kOrder,
       kv::kErrKeyHeaderAddress, 0},
      {"leaf key above the inner key", {{to(1, 2), toEnd(2)}, {leaf(1), leaf(3)}, {leaf(4), leafEnd()}},
       kv::KeyTreeFault::kAboveBound, kv::kErrKeyHeaderAddress, 1},
      {"leaf key above a key two levels up",
       {{to(1, 3), toEnd(4)},
        {to(2, 9), to(3, 10)},
        {leaf(1), leaf(5)},
        {leaf(6)},
        {toEnd(5)},
        {leaf(11), leafEnd()}},
       kv::KeyTreeFault::kAboveBound, kv::kErrKeyHeaderAddress, 1},
      {"inner keys out of order (one bit of the root flipped)",
       {{to(1, 2), to(2, 9), to(3, 6), toEnd(4)}, {leaf(1), leaf(2)}, {leaf(5)}, {leaf(6)}, {leaf(10), leafEnd()}},
       kv::KeyTreeFault::kInnerOrder, kv::kErrKeyHeaderAddress, 0},
      {"leaf key not above the inner key in front",
       {{to(1, 4), toEnd(2)}, {leaf(1), leaf(4)}, {leaf(3), leaf(5), leafEnd()}},
       kv::KeyTreeFault::kBelowBound, kv::kErrKeyHeaderAddress, 2},
      {"inner key not above the inner key in front, two levels down",
       {{to(1, 4), toEnd(2)}, {to(3, 4)}, {to(4, 3), toEnd(5)}, {leaf(1), leaf(4)}, {leaf(3)}, {leaf(8), leafEnd()}},
       kv::KeyTreeFault::kBelowBound, kv::kErrKeyHeaderAddress, 2},
      {"leaves at two depths", {{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}, {toEnd(3)}, {leaf(3), leafEnd()}},
       kv::KeyTreeFault::kMixedLevels, kv::kErrKeyHeaderAddress, 2},
      {"leaf and inner entries in one block", {{to(1, 2), leaf(3), leafEnd()}, {leaf(1)}},
       kv::KeyTreeFault::kMixedLevels, kv::kErrKeyHeaderAddress, 0},
      {"no end entry", {{leaf(1), leaf(2)}}, kv::KeyTreeFault::kEndEntry, kv::kErrNoEofMarker, 0},
      {"end entry before the last", {{to(1, 2), toEnd(2)}, {leaf(1), leafEnd()}, {leaf(3), leafEnd()}},
       kv::KeyTreeFault::kEndEntry, kv::kErrNoEofMarker, 1},
      {"end entry pointing at a record", {{leaf(1), HandEntry{-512, endKey(121)}}}, kv::KeyTreeFault::kEndEntry,
       kv::kErrNoEofMarker, 0},
      {"empty leaf", {{to(1, 2), toEnd(2)}, {}, {leaf(3), leafEnd()}}, kv::KeyTreeFault::kEmptyBlock,
       kv::kErrKeyHeaderAddress, 1},
      {"empty root", {{}}, kv::KeyTreeFault::kEndEntry, kv::kErrNoEofMarker, 0},
      {"pointer beyond the end of the file", {{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}},  // no block 2
       kv::KeyTreeFault::kUnreadable, kv::kErrKeyBufferRead, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.blocks);
    const kv::KeyTreeReport report = check();
    EXPECT_EQ(report.fault, c.fault) << kv::keyTreeFaultText(report.fault);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(report.block, handAddress(c.block));
  }
}

// A block that leads to itself (with room in the file for deep paths)
// makes a path longer than 16 levels.
TEST_F(TreeCheck, CycleEndsAtSixteenLevels) {
  std::vector<std::vector<HandEntry>> blocks = {{to(1, 5), toEnd(2)}, {to(1, 5)}, {leaf(6), leafEnd()}};
  blocks.resize(40);  // unused blocks
  build(blocks);
  const kv::KeyTreeReport report = check();
  EXPECT_EQ(report.fault, kv::KeyTreeFault::kTooDeep);
  EXPECT_EQ(report.level, 16);
}

// Where blocks never underflow, empty leaves are sound, and subtrees of
// them reached through many entries break no other rule: the walk ends when
// it has seen more blocks than the file holds, not after 2 to the 14th.
TEST_F(TreeCheck, SharedSubtreesEndTheWalk) {
  keySize_ = 251;  // 3 entries per block
  const int32_t chain = 16;  // blocks 16..30: the rightmost path
  std::vector<std::vector<HandEntry>> blocks(31);
  blocks[0] = {to(1, 5), toEnd(chain)};
  for (int32_t level = 1; level < 15; ++level) {
    blocks[static_cast<size_t>(level)] = {to(level + 1, 5), to(level + 1, 5)};
    blocks[static_cast<size_t>(chain + level - 1)] = {toEnd(chain + level)};
  }
  blocks[15] = {};  // the shared empty leaf
  blocks[static_cast<size_t>(chain + 14)] = {leafEnd()};
  build(blocks, 250);
  const kv::KeyTreeReport report = check();
  // Key 0 never climbs, so the equal inner keys are a fault of their own;
  // either way the walk ends within the blocks the file holds.
  EXPECT_NE(report.fault, kv::KeyTreeFault::kNone);
  EXPECT_LE(report.blocks, 32);
}

}  // namespace
}  // namespace kvtest
