#include "kvfile32/write/key_delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvfile32/error.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/key_tree_test_support.h"

namespace kvtest {
namespace {

using KeyDelete = KeyTreeFile;

std::vector<HandEntry> leafOf(const std::vector<Key>& keys, bool withEnd, int32_t keySize) {
  std::vector<HandEntry> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.push_back(HandEntry{-512 * static_cast<int32_t>(i + 1), keys[i]});
  if (withEnd) entries.push_back(HandEntry{0, endKey(keySize)});
  return entries;
}

std::vector<Key> keysOf(const BlockView& b) {
  std::vector<Key> keys;
  for (const HandEntry& e : b.entries) keys.push_back(e.key);
  return keys;
}

// Three leaves A, B, C (C ends with the end entry) under one root, 255
// entries per block: a block is underfull below 63 entries, two blocks merge
// when they hold at most 255 together.
TEST_F(KeyDelete, UnderfullLeafMergesRightElseLeftElseStays) {
  enum class Outcome { kNone, kIntoRight, kIntoLeft, kStays };
  struct Case {
    const char* what;
    int32_t a, b, c;  // entries of the leaves (c counts the end entry)
    int32_t from;     // leaf deleted from: 1 = A, 2 = B
    Outcome outcome;
  };
  const Case cases[] = {
      {"64 entries keep 63", 100, 64, 100, 2, Outcome::kNone},
      {"62 fit with the right neighbour", 100, 63, 193, 2, Outcome::kIntoRight},
      {"right too full, left fits", 193, 63, 194, 2, Outcome::kIntoLeft},
      {"both too full", 194, 63, 194, 2, Outcome::kStays},
      {"first leaf fits with its right neighbour", 63, 193, 100, 1, Outcome::kIntoRight},
      {"first leaf has no left neighbour", 63, 194, 100, 1, Outcome::kStays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (handle_ > 0) {
      ASSERT_EQ(KVK_close(handle_), 0);
      handle_ = 0;
    }
    createTree(treeLayout(4096, 11, false));
    std::vector<Key> keys[3];
    const int32_t counts[3] = {c.a, c.b, c.c - 1};
    for (int32_t leaf = 0; leaf < 3; ++leaf) {
      for (int32_t i = 0; i < counts[leaf]; ++i) keys[leaf].push_back(key(static_cast<uint32_t>(10000 * (leaf + 1) + i)));
    }
    const int32_t rootAt = handAddress(0), aAt = handAddress(1), bAt = handAddress(2), cAt = handAddress(3);
    writeHandTree({{{aAt, keys[0].back()}, {bAt, keys[1].back()}, {cAt, endKey(keySize_)}},
                   leafOf(keys[0], false, keySize_),
                   leafOf(keys[1], false, keySize_),
                   leafOf(keys[2], true, keySize_)},
                  0);
    open();
    ASSERT_EQ(maxEntries(), 255);

    std::vector<Key>& from = keys[c.from - 1];
    const size_t gone = from.size() / 2;
    ASSERT_EQ(remove(from[gone]), 0);
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(gone));

    const BlockView r = block(rootAt);
    switch (c.outcome) {
      case Outcome::kNone:
      case Outcome::kStays:
        EXPECT_EQ(r.count, 3);
        EXPECT_EQ(keysOf(block(c.from == 1 ? aAt : bAt)), from);
        EXPECT_TRUE(freeChain().empty());
        break;
      case Outcome::kIntoRight: {
        // The merged entries live at the right block's address; the left
        // block is free and its parent entry gone.
        const int32_t left = c.from == 1 ? aAt : bAt;
        const int32_t right = c.from == 1 ? bAt : cAt;
        std::vector<Key> merged = keys[c.from - 1];
        const std::vector<Key>& tail = keys[c.from];
        merged.insert(merged.end(), tail.begin(), tail.end());
        if (right == cAt) merged.push_back(endKey(keySize_));
        const BlockView mergedBlock = block(right);
        EXPECT_EQ(mergedBlock.ownAddress, right);
        EXPECT_EQ(keysOf(mergedBlock), merged);
        EXPECT_EQ(block(left).type, kv::kBlockTypeFree);
        EXPECT_EQ(freeChain(), std::vector<int32_t>{left});
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(r.entries[c.from - 1].pointer, right);
        break;
      }
      case Outcome::kIntoLeft: {
        std::vector<Key> merged = keys[0];
        merged.insert(merged.end(), keys[1].begin(), keys[1].end());
        EXPECT_EQ(keysOf(block(bAt)), merged);
        EXPECT_EQ(block(bAt).ownAddress, bAt);
        EXPECT_EQ(block(aAt).type, kv::kBlockTypeFree);
        EXPECT_EQ(freeChain(), std::vector<int32_t>{aAt});
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(r.entries[0].pointer, bAt);
        EXPECT_EQ(r.entries[0].key, keys[1].back());
        break;
      }
    }
    EXPECT_EQ(root(), rootAt);
    const kv::KeyTreeReport report = check();
    EXPECT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault);
    EXPECT_EQ(report.keys, c.a + c.b + c.c - 2);
  }
}

TEST_F(KeyDelete, LastKeyOfAOneLevelTreeEmptiesIt) {
  struct Case {
    const char* what;
    kv::FileLayout layout;
  };
  const Case cases[] = {
      {"maps", treeLayout(1024, 8, true)},
      {"free chain", treeLayout(1024, 8, false)},
      {"8 entries", treeLayout(1024, 120, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    openTree(c.layout);
    ASSERT_GE(maxEntries(), 8);
    ASSERT_EQ(insert(key(5), 512), 0);
    const int32_t first = root();
    ASSERT_EQ(remove(key(5)), 0);
    EXPECT_EQ(root(), 0);
    EXPECT_EQ(block(first).type, kv::kBlockTypeFree);
    if (c.layout.dataBlocks) {
      EXPECT_EQ(keyBlocksInMaps(), 0);
    } else {
      EXPECT_EQ(freeChain(), std::vector<int32_t>{first});
    }
    EXPECT_EQ(walk().size(), 0u);
    // A new first key builds a new root, in the block given back.
    ASSERT_EQ(insert(key(6), 1024), 0);
    EXPECT_EQ(root(), first);
    EXPECT_EQ(keysOf(block(first)), (std::vector<Key>{key(6), endKey(keySize_)}));
  }
}

TEST_F(KeyDelete, WithFewerThanEightEntriesTheRootLeafStays) {
  openTree(treeLayout(1024, 127, false));  // 7 entries: a root of one entry is not underfull
  ASSERT_EQ(maxEntries(), 7);
  ASSERT_EQ(insert(key(5), 512), 0);
  const int32_t first = root();
  ASSERT_EQ(remove(key(5)), 0);
  EXPECT_EQ(root(), first);
  EXPECT_EQ(keysOf(block(first)), std::vector<Key>{endKey(keySize_)});
  EXPECT_TRUE(freeChain().empty());
}

using SmallBlocks = HandTreeFile;

// Merging the two leaves leaves the root with its end entry alone: the
// merged leaf becomes the root.
TEST_F(SmallBlocks, RootWithOnlyItsEndEntryGoes) {
  build({{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}, {leaf(3), leafEnd()}});
  ASSERT_EQ(remove(key(1)), 0);
  EXPECT_EQ(root(), handAddress(2));
  EXPECT_EQ(keysOf(block(handAddress(2))), (std::vector<Key>{key(2), key(3), endKey(keySize_)}));
  // Given back in order: the left leaf, then the old root.
  EXPECT_EQ(freeChain(), (std::vector<int32_t>{handAddress(0), handAddress(1)}));
  const kv::KeyTreeReport report = check();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.depth, 1);
  EXPECT_EQ(report.keys, 2);
}

// A leaf that is its parent's only child and loses its last entry has no
// neighbour to merge with: it goes, and its parent, now empty, merges with
// its right neighbour; the root is left with the end entry and goes too.
TEST_F(SmallBlocks, EmptyBlockWithoutNeighbourGoes) {
  std::vector<std::vector<HandEntry>> blocks = {
      {to(1, 10), toEnd(3)},  // 0: root
      {to(2, 10)},            // 1: an underfull parent with one child
      {leaf(10)},             // 2: that child
      {},                     // 3: a full parent of leaves 4..11
  };
  for (int32_t k = 0; k < 7; ++k) {
    blocks[3].push_back(to(4 + k, 20 + static_cast<uint32_t>(k)));
    blocks.push_back({leaf(20 + static_cast<uint32_t>(k))});
  }
  blocks[3].push_back(toEnd(11));
  blocks.push_back({leafEnd()});
  build(blocks);

  ASSERT_EQ(remove(key(10)), 0);
  EXPECT_EQ(root(), handAddress(3));
  EXPECT_EQ(block(handAddress(3)).count, 8);
  EXPECT_EQ(freeChain(), (std::vector<int32_t>{handAddress(0), handAddress(1), handAddress(2)}));
  const kv::KeyTreeReport report = check();
  EXPECT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault);
  EXPECT_EQ(report.depth, 2);
  EXPECT_EQ(report.keys, 7);
}

// Damaged trees and positions that name no deletable entry are refused
// before anything changes.
TEST_F(SmallBlocks, DamageMetOnTheWayIsRefusedBeforeAnyChange) {
  struct Case {
    const char* what;
    std::vector<std::vector<HandEntry>> blocks;
    uint32_t removed;  // 0: the end entry
    std::function<void(kv::KeySearchArea&)> change;
    int32_t error;
  };
  const Case cases[] = {
      {"root left with one entry that is not the end entry",
       {{to(1, 2), to(2, 4)}, {leaf(1), leaf(2)}, {leaf(3), leaf(4)}}, 1, nullptr, kv::kErrNoEofMarker},
      {"neighbour on another level",
       {{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}, {toEnd(3)}, {leaf(3), leafEnd()}}, 1, nullptr,
       kv::kErrKeyHeaderAddress},
      {"neighbour is the block itself", {{to(1, 2), toEnd(1)}, {leaf(1), leaf(2)}}, 1, nullptr,
       kv::kErrKeyHeaderAddress},
      {"the end entry", {{leaf(1), leafEnd()}}, 0, nullptr, kv::kErrInvalidKey},
      {"leaf index past the last entry", {{leaf(1), leaf(2), leafEnd()}}, 2,
       [](kv::KeySearchArea& ks) { ks.pathIndex[ks.depth - 1] = 3; }, kv::kErrKeyHeaderAddress},
      {"path of no levels", {{leaf(1), leaf(2), leafEnd()}}, 2, [](kv::KeySearchArea& ks) { ks.depth = 0; },
       kv::kErrKeyHeaderAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.blocks);
    const std::vector<uint8_t> before = fileImage();
    EXPECT_EQ(run([&](OpenFile& f) {
                kv::selectKey(f, 0);
                const Key sought = c.removed == 0 ? endKey(keySize_) : key(c.removed);
                ASSERT_EQ(kv::searchKey(f, sought.data(), kv::kSearchExact), 0);
                if (c.change) c.change(kv::keySearchArea());
                const int32_t flags = f.flags;
                try {
                  kv::deleteKey(f);
                } catch (const kv::KvError&) {
                  EXPECT_EQ(f.flags, flags);
                  throw;
                }
              }),
              c.error);
    EXPECT_EQ(fileImage(), before);
  }
}

// A neighbour that is no key block at all is reported by the cache.
TEST_F(SmallBlocks, NeighbourThatIsNoKeyBlockIsRefused) {
  build({{to(1, 2), toEnd(2)}, {leaf(1), leaf(2)}, {leaf(3), leafEnd()}});
  ASSERT_EQ(KVK_close(handle_), 0);
  handle_ = 0;
  patch(path_, handAddress(2), {kv::kBlockTypeData});
  open();
  const std::vector<uint8_t> before = fileImage();
  EXPECT_EQ(remove(key(1)), kv::kErrKeyHeaderAddress);
  EXPECT_EQ(fileImage(), before);
}

struct TreeConfig {
  const char* name;
  kv::FileLayout layout;
  int32_t keyNumber;
  int32_t batch;  // keys per batch of insertions
};

// Random inserts and deletes, then everything deleted in random order: the
// tree stays sound throughout, and at the end it is as empty as its block
// size lets it be, with every other block given back.
TEST_F(KeyDelete, RandomDeletesShrinkTheTreeToNothing) {
  const TreeConfig configs[] = {
      {"1 KiB, 78 entries, maps", treeLayout(1024, 8, true), 0, 2000},
      {"1 KiB, 78 entries, free chain", treeLayout(1024, 8, false), 0, 2000},
      {"1 KiB, 8 entries", treeLayout(1024, 120, true), 0, 2000},
      {"1 KiB, 7 entries", treeLayout(1024, 127, false), 0, 2000},
      {"1 KiB, 3 entries", treeLayout(1024, 250, true), 0, 700},
      {"4 KiB, 255 entries", treeLayout(4096, 11, false), 0, 2000},
      {"alternate key (climbs)", alternateKeyLayout(1024, true), 1, 2000},
      // Few entries per block and keys that climb: inner keys end up out of
      // order among themselves, which the search copes with.
      {"alternate key, 3 entries", alternateKeyLayout(1024, false, 250), 1, 700},
      {"alternate key, 7 entries", alternateKeyLayout(1024, true, 127), 1, 2000},
  };
  for (const TreeConfig& config : configs) {
    SCOPED_TRACE(config.name);
    openTree(config.layout, config.keyNumber);
    const int32_t m = maxEntries();
    std::mt19937 random(77);
    std::vector<uint32_t> present;
    // Keys 3n + offset for n from 1 to count.
    const auto insertSome = [&](int32_t count, uint32_t offset) {
      std::vector<uint32_t> added;
      for (int32_t i = 1; i <= count; ++i) added.push_back(3 * static_cast<uint32_t>(i) + offset);
      std::shuffle(added.begin(), added.end(), random);
      uint32_t failed = 0;
      ASSERT_EQ(insertAll(added, &failed), 0) << failed;
      present.insert(present.end(), added.begin(), added.end());
    };
    const auto removeSome = [&](size_t count) {
      std::shuffle(present.begin(), present.end(), random);
      const std::vector<uint32_t> gone(present.end() - static_cast<std::ptrdiff_t>(count), present.end());
      present.resize(present.size() - count);
      uint32_t failed = 0;
      ASSERT_EQ(removeAll(gone, &failed), 0) << failed;
    };
    const auto expectSound = [&]() {
      std::sort(present.begin(), present.end());
      const std::vector<Key> walked = walk();
      ASSERT_EQ(walked.size(), present.size());
      for (size_t i = 0; i < present.size(); ++i) ASSERT_EQ(walked[i], key(present[i])) << "position " << i;
      const kv::KeyTreeReport report = check();
      ASSERT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault) << " at block " << report.block
                               << " index " << report.index;
      EXPECT_EQ(report.keys, static_cast<int32_t>(present.size()));
    };

    // Keys inserted after deletions, between the keys left, land in leaves
    // whose inner keys lie above what is left in them (and keys that climb
    // go to the front of the next leaf).
    const int32_t batch = config.batch;
    insertSome(batch, 0);
    removeSome(static_cast<size_t>(batch) * 3 / 5);
    expectSound();
    insertSome(batch, 1);
    expectSound();
    removeSome(static_cast<size_t>(batch) * 3 / 4);
    insertSome(batch, 2);
    expectSound();
    removeSome(present.size() - 1);
    expectSound();
    removeSome(1);

    std::set<int32_t> blocks;
    const kv::KeyTreeReport report = check(&blocks);
    ASSERT_TRUE(report.ok()) << kv::keyTreeFaultText(report.fault);
    EXPECT_EQ(report.keys, 0);
    if (m >= 8) {
      EXPECT_EQ(root(), 0);
      EXPECT_EQ(report.blocks, 0);
    } else if (m >= 4) {
      // A root of one entry is not underfull here: what is left is a chain
      // of end entries down to a leaf holding only its end entry.
      EXPECT_NE(root(), 0);
      for (const int32_t address : blocks) EXPECT_EQ(block(address).count, 1);
    } else {
      // Below 4 entries nothing is ever underfull: emptied leaves stay.
      EXPECT_NE(root(), 0);
    }
    if (config.layout.dataBlocks) {
      EXPECT_EQ(keyBlocksInMaps(), report.blocks);
    } else {
      EXPECT_EQ(static_cast<int32_t>(freeChain().size()) + report.blocks, blocksInFile());
    }
  }
}

}  // namespace
}  // namespace kvtest
