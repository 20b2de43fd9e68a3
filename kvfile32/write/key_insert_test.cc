#include "kvfile32/storage/durability.h"
#include "kvfile32/write/key_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/key_edit.h"
#include "kvfile32/write/key_tree_test_support.h"

namespace kvtest {
namespace {

using KeyInsert = KeyTreeFile;

TEST_F(KeyInsert, FirstKeyMakesARootLeafWithTheEndEntry) {
  for (const bool dataBlocks : {false, true}) {
    SCOPED_TRACE(dataBlocks ? "data blocks" : "no data blocks");
    openTree(treeLayout(1024, 8, dataBlocks));
    ASSERT_EQ(root(), 0);
    ASSERT_EQ(insert(key(7), 4096), 0);
    const int32_t r = root();
    ASSERT_GT(r, 0);
    const BlockView b = block(r);
    EXPECT_EQ(b.type, kv::kBlockTypeKey);
    EXPECT_EQ(b.ownAddress, r);
    ASSERT_EQ(b.count, 2);
    EXPECT_EQ(b.entries[0].pointer, -4096);
    EXPECT_EQ(b.entries[0].key, key(7));
    EXPECT_EQ(b.entries[1].pointer, 0);
    EXPECT_EQ(b.entries[1].key, endKey(keySize_));
    if (dataBlocks) {
      EXPECT_EQ(keyBlocksInMaps(), 1);
    }
  }
}

// A root leaf filled to the brim (keys 2, 4, ... and the end entry) takes a
// key that lands at index i; the lower s entries move to a new block on the
// left, which the new root's separator points at.
TEST_F(KeyInsert, FullRootSplitsAtTheSplitPoint) {
  struct Case {
    int32_t blockSize;
    int32_t keyLen;
    int32_t maxEntries;  // what the sizes give
    int32_t index;       // where the new key lands
    int32_t moved;       // entries that move to the new left block
  };
  const Case cases[] = {
      // 255 entries: split share 64, split points 64..191.
      {4096, 11, 255, 0, 64},
      {4096, 11, 255, 63, 64},
      {4096, 11, 255, 64, 64},
      {4096, 11, 255, 100, 100},
      {4096, 11, 255, 191, 191},
      {4096, 11, 255, 200, 191},
      {4096, 11, 255, 254, 191},
      // 78 entries: share 20, points 20..58.
      {1024, 8, 78, 0, 20},
      {1024, 8, 78, 30, 30},
      {1024, 8, 78, 59, 58},
      {1024, 8, 78, 77, 58},
      // 81 entries: share 21, points 21..60.
      {2048, 20, 81, 40, 40},
      {2048, 20, 81, 80, 60},
      // 7 entries: share 2, points 2..5.
      {1024, 127, 7, 0, 2},
      {1024, 127, 7, 3, 3},
      {1024, 127, 7, 6, 5},
      // 3 entries: share 1, points 1..2.
      {1024, 250, 3, 0, 1},
      {1024, 250, 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.blockSize << ", key " << c.keyLen << ", index " << c.index);
    openTree(treeLayout(c.blockSize, c.keyLen, false));
    const int32_t m = maxEntries();
    ASSERT_EQ(m, c.maxEntries);
    for (int32_t n = 1; n < m; ++n) ASSERT_EQ(insert(key(2 * n), 512 * n), 0);
    const int32_t oldRoot = root();
    ASSERT_EQ(block(oldRoot).count, m);

    ASSERT_EQ(insert(key(2 * c.index + 1), 99 * 512), 0);
    const int32_t newRoot = root();
    ASSERT_NE(newRoot, oldRoot);
    const BlockView r = block(newRoot);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.entries[1].pointer, oldRoot);  // the end entry leads to the old block
    EXPECT_EQ(r.entries[1].key, endKey(keySize_));
    EXPECT_EQ(r.entries[0].key, key(2 * c.moved));  // the last key of the left block
    const bool newGoesLeft = c.index < c.moved;
    const BlockView left = block(r.entries[0].pointer);
    EXPECT_EQ(left.count, c.moved + (newGoesLeft ? 1 : 0));
    const BlockView old = block(oldRoot);
    EXPECT_EQ(old.count, m - c.moved + (newGoesLeft ? 0 : 1));

    const kv::KeyTreeReport report = check();
    EXPECT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault);
    EXPECT_EQ(report.depth, 2);
    EXPECT_EQ(report.keys, m);
    EXPECT_EQ(report.blocks, 3);
  }
}

// The path after an insertion leads to the new entry at every level, also
// after splits and a new root.
TEST_F(KeyInsert, PathDescribesTheNewEntry) {
  openTree(treeLayout(1024, 127, false));  // 7 entries per block: splits come quickly
  std::mt19937 random(11);
  std::vector<uint32_t> numbers(120);
  std::iota(numbers.begin(), numbers.end(), 1u);
  std::shuffle(numbers.begin(), numbers.end(), random);
  for (const uint32_t n : numbers) {
    SCOPED_TRACE(testing::Message() << "key " << n);
    const Key k = key(n);
    ASSERT_EQ(run([&](OpenFile& f) {
                kv::selectKey(f, 0);
                kv::searchKey(f, k.data(), kv::kSearchExact);
                kv::insertKey(f, k.data(), -static_cast<int32_t>(512 * n));
                const kv::KeySearchArea after = kv::keySearchArea();
                ASSERT_EQ(kv::searchKey(f, k.data(), kv::kSearchExact), 0);
                const kv::KeySearchArea searched = kv::keySearchArea();
                ASSERT_EQ(after.depth, searched.depth);
                for (int32_t level = 0; level < after.depth; ++level) {
                  EXPECT_EQ(after.pathBlock[level], searched.pathBlock[level]) << "level " << level;
                  EXPECT_EQ(after.pathIndex[level], searched.pathIndex[level]) << "level " << level;
                }
              }),
              0);
  }
}

// Keys in ascending order always split the rightmost leaf just before its
// end entry: every left block keeps maxEntries - share entries.
TEST_F(KeyInsert, AscendingKeysFillSplitBlocksToTheUpperSplitPoint) {
  openTree(treeLayout(1024, 8, true));
  const int32_t m = maxEntries();
  for (uint32_t n = 1; n <= 1000; ++n) ASSERT_EQ(insert(key(n), static_cast<int32_t>(512 * n)), 0);
  std::set<int32_t> blocks;
  ASSERT_TRUE(check(&blocks).ok());
  int32_t leaves = 0;
  for (const int32_t address : blocks) {
    const BlockView b = block(address);
    if (b.entries.empty() || b.entries[0].pointer > 0) continue;
    ++leaves;
    if (b.entries.back().key == endKey(keySize_)) continue;  // the rightmost leaf takes the next keys
    EXPECT_EQ(b.count, m - kv::splitShare(m)) << "leaf " << address;
  }
  EXPECT_GT(leaves, 10);
}

struct TreeConfig {
  const char* name;
  kv::FileLayout layout;
  int32_t keyNumber;
};

std::vector<TreeConfig> treeConfigs() {
  return {
      {"1 KiB, 78 entries, maps", treeLayout(1024, 8, true), 0},
      {"1 KiB, 78 entries, free chain", treeLayout(1024, 8, false), 0},
      {"1 KiB, 7 entries", treeLayout(1024, 127, true), 0},
      {"1 KiB, 3 entries", treeLayout(1024, 250, false), 0},
      {"4 KiB, 255 entries", treeLayout(4096, 11, true), 0},
      {"alternate key (climbs)", alternateKeyLayout(1024, true), 1},
  };
}

// Thousands of keys in random order: the walk gives them back sorted and
// the tree keeps its shape; every key block is in the tree and accounted
// for by the maps (or the file holds nothing else).
TEST_F(KeyInsert, RandomKeysStaySortedAndTheTreeSound) {
  for (const TreeConfig& config : treeConfigs()) {
    SCOPED_TRACE(config.name);
    openTree(config.layout, config.keyNumber);
    std::mt19937 random(2024);
    std::vector<uint32_t> numbers(3000);
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint32_t>(i * 5 + 3);
    std::shuffle(numbers.begin(), numbers.end(), random);
    uint32_t failed = 0;
    ASSERT_EQ(insertAll(numbers, &failed), 0) << failed;

    std::sort(numbers.begin(), numbers.end());
    const std::vector<Key> walked = walk();
    ASSERT_EQ(walked.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(walked[i], key(numbers[i])) << "position " << i;

    std::set<int32_t> blocks;
    const kv::KeyTreeReport report = check(&blocks);
    ASSERT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault) << " at block " << report.block << " index "
                             << report.index;
    EXPECT_EQ(report.keys, 3000);
    EXPECT_GE(report.depth, 2);
    EXPECT_EQ(static_cast<size_t>(report.blocks), blocks.size());
    if (config.layout.dataBlocks) {
      EXPECT_EQ(keyBlocksInMaps(), report.blocks);
    } else {
      EXPECT_EQ(blocksInFile(), report.blocks);
    }
  }
}

// A path of 16 full blocks (block k at level k; every entry of an inner
// block leads to the next one) cannot grow a 17th level.
class SixteenLevels : public KeyTreeFile {
 protected:
  // `parentCount` entries in the block above the leaf; the others are full.
  void build(int32_t parentCount) {
    createTree(treeLayout(1024, 8, false));
    const int32_t m = 78;
    std::vector<std::vector<HandEntry>> blocks(kv::kMaxKeyLevels);
    for (int32_t level = 0; level < kv::kMaxKeyLevels; ++level) {
      const bool leaf = level == kv::kMaxKeyLevels - 1;
      const int32_t count = level == kv::kMaxKeyLevels - 2 ? parentCount : m;
      for (int32_t j = 1; j < count; ++j) {
        blocks[level].push_back(HandEntry{leaf ? -512 * j : handAddress(level + 1), key(static_cast<uint32_t>(j))});
      }
      blocks[level].push_back(HandEntry{leaf ? 0 : handAddress(level + 1), endKey(keySize_)});
    }
    writeHandTree(blocks, 0);
    open();
  }
};

TEST_F(SixteenLevels, AFullPathIsRefusedAndTheFileStaysAsItWas) {
  build(78);
  const std::vector<uint8_t> before = fileImage();
  int32_t depth = 0;
  EXPECT_EQ(run([&](OpenFile& f) {
              kv::selectKey(f, 0);
              const Key k = key(100);
              kv::searchKey(f, k.data(), kv::kSearchExact);
              depth = kv::keySearchArea().depth;
              kv::insertKey(f, k.data(), -5120);
            }),
            kv::kErrFileFull);
  EXPECT_EQ(depth, kv::kMaxKeyLevels);
  EXPECT_EQ(fileImage(), before);
  EXPECT_EQ(root(), handAddress(0));
}

TEST_F(SixteenLevels, RoomAboveTheLeafKeepsSixteenLevels) {
  build(2);
  EXPECT_EQ(run([&](OpenFile& f) {
              kv::selectKey(f, 0);
              const Key k = key(100);
              kv::searchKey(f, k.data(), kv::kSearchExact);
              kv::insertKey(f, k.data(), -5120);
              EXPECT_EQ(kv::keySearchArea().depth, kv::kMaxKeyLevels);
              // The leaf split at 58: the old leaf keeps 59..77, the new key
              // and the end entry; above it the separator went in front of
              // the leaf's entry.
              EXPECT_EQ(kv::keySearchArea().pathBlock[15], handAddress(15));
              EXPECT_EQ(kv::keySearchArea().pathIndex[15], 19);
              EXPECT_EQ(kv::keySearchArea().pathIndex[14], 2);
              EXPECT_EQ(kv::searchKey(f, k.data(), kv::kSearchExact), 0);
              EXPECT_EQ(f.foundAddress, 5120);
            }),
            0);
  EXPECT_EQ(root(), handAddress(0));
  EXPECT_EQ(block(handAddress(14)).count, 3);
  EXPECT_EQ(block(handAddress(15)).count, 21);
}

// Paths that do not fit the tree, and entries that do not fit the path, are
// refused before anything is written.
TEST_F(KeyInsert, PathsThatDoNotFitTheTreeAreRefused) {
  openTree(treeLayout(1024, 8, true));
  for (uint32_t n = 1; n <= 200; ++n) ASSERT_EQ(insert(key(10 * n), static_cast<int32_t>(512 * n)), 0);
  struct Case {
    const char* what;
    uint32_t sought;  // the key searched
    std::function<void(OpenFile&, kv::KeySearchArea&)> change;
    uint32_t inserted;  // the key inserted
    int32_t pointer;
    int32_t error;
  };
  const Case cases[] = {
      {"depth above 16", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.depth = 17; }, 55, -512, kv::kErrKeyHeaderAddress},
      {"depth 0 with a tree", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.depth = 0; }, 55, -512, kv::kErrKeyHeaderAddress},
      {"level 0 not the root", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.pathBlock[0] = ks.pathBlock[1]; }, 55, -512,
       kv::kErrKeyHeaderAddress},
      {"inner entry leads elsewhere", 55,
       [](OpenFile&, kv::KeySearchArea& ks) { ks.pathIndex[0] = ks.pathIndex[0] == 0 ? 1 : 0; }, 55, -512,
       kv::kErrKeyHeaderAddress},
      {"leaf index beyond the gap", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.pathIndex[ks.depth - 1] = 200; }, 55, -512,
       kv::kErrKeyHeaderAddress},
      {"negative leaf index", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.pathIndex[ks.depth - 1] = -1; }, 55, -512,
       kv::kErrKeyHeaderAddress},
      {"key after the entry at the index", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.pathIndex[ks.depth - 1] += 1; }, 55,
       -512, kv::kErrKeyHeaderAddress},
      {"key before the entry in front", 55, [](OpenFile&, kv::KeySearchArea& ks) { ks.pathIndex[ks.depth - 1] -= 1; }, 55,
       -512, kv::kErrKeyHeaderAddress},
      // The gap after the first leaf's last key: the leaf has nothing to
      // say against the key, the root's entry for the leaf has.
      {"key above the inner key on the path", 15,
       [](OpenFile& f, kv::KeySearchArea& ks) {
         ks.pathIndex[1] = kv::fetchKeyBlock(f, ks, ks.pathBlock[1]).count;
       },
       1995, -512, kv::kErrKeyHeaderAddress},
      {"pointer of an inner entry", 55, nullptr, 55, 1024, kv::kErrBadAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = fileImage();
    EXPECT_EQ(run([&](OpenFile& f) {
                kv::selectKey(f, 0);
                const Key sought = key(c.sought);
                ASSERT_EQ(kv::searchKey(f, sought.data(), kv::kSearchExact), kv::kErrInvalidKey);
                ASSERT_EQ(kv::keySearchArea().depth, 2);
                if (c.change) c.change(f, kv::keySearchArea());
                const Key inserted = key(c.inserted);
                const int32_t flags = f.flags;
                try {
                  kv::insertKey(f, inserted.data(), c.pointer);
                } catch (const kv::KvError&) {
                  EXPECT_EQ(f.flags, flags);  // not even the header is to be written
                  throw;
                }
              }),
              c.error);
    EXPECT_EQ(fileImage(), before);
  }
  const kv::KeyTreeReport report = check();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.keys, 200);
}

// When the file cannot give every block a split needs, the blocks already
// taken go back and the tree stays as it was.
TEST_F(KeyInsert, AFileThatCannotGrowLeavesTheTreeAlone) {
  // The blocks the failing operation takes must stay taken; the journal
  // would give them back with the rest of the failed operation.
  const kv::DurabilityOverride none(kv::Durability::None);
  createTree(treeLayout(1024, 8, true));
  open(1);  // segments of one map group, four of them at 1 KiB
  const int32_t m = maxEntries();
  for (int32_t n = 1; n < m; ++n) ASSERT_EQ(insert(key(2 * n), 512 * n), 0);
  const int32_t oldRoot = root();
  std::vector<int32_t> taken;
  ASSERT_EQ(run([&](OpenFile& f) {
              for (;;) taken.push_back(kv::allocateBlock(f, kv::kBlockTypeKey).address);
            }),
            kv::kErrFileFull);
  ASSERT_FALSE(taken.empty());
  ASSERT_EQ(freeAt(taken.back()), 0);  // room for the split's left block, none for a new root

  EXPECT_EQ(insert(key(1), 8 * 512), kv::kErrFileFull);
  EXPECT_EQ(root(), oldRoot);
  const kv::KeyTreeReport report = check();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.depth, 1);
  EXPECT_EQ(report.keys, m - 1);
  EXPECT_EQ(walk().size(), static_cast<size_t>(m - 1));
  EXPECT_EQ(allocateOne(), taken.back());  // the block taken for the split is free again
}

}  // namespace
}  // namespace kvtest
