#include "kvfile32/keys/key_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_test_file.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/file_layout.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = kvtest::KeyTestFile::Entry;
using kvtest::raisedBy;

// A file without data blocks whose records have a 2-byte key area; key 0
// is that area, key 1 an alternate key of the same bytes (keyLen 6).
FileLayout treeLayout(int32_t blockSize = 1024, int32_t keyLength = 2) {
  FileLayout l;
  l.blockSize = blockSize;
  l.dataBlocks = false;
  l.keyLength = keyLength;
  SegmentLayout s;
  s.field = 255;
  s.length = static_cast<uint8_t>(keyLength);
  KeyLayout k0, k1;
  k0.segments = {s};
  k1.segments = {s};
  l.keys = {k0, k1};
  return l;
}

// The fixture: a fresh keyed file in a temporary folder, and helpers that
// write key blocks of key 0 or key 1 into it (public, for the tree writers
// below).
class KeySearchTree : public ::testing::Test {
 public:
  void open(const FileLayout& layout = treeLayout()) {
    file_.reset();
    file_.reset(new kvtest::KeyTestFile(layout, dir_.file("tree" + std::to_string(++files_) + ".dat")));
  }
  void SetUp() override { open(); }

  OpenFile& f() { return file_->file(); }
  kvtest::KeyTestFile& t() { return *file_; }

  // Stored key of key `k` for value `v` (one byte per character); alternate
  // keys get the record address `address` as suffix.
  Bytes key(int32_t k, const std::string& v, int32_t address = 0) {
    Bytes bytes(v.begin(), v.end());
    if (k != 0) {
      bytes.resize(2, 0);
      Bytes a(4);
      putBE32(a.data(), static_cast<uint32_t>(address));
      bytes.insert(bytes.end(), a.begin(), a.end());
    }
    return t().storedKey(k, bytes);
  }
  // A leaf entry for value `v` of the record at `address`.
  Entry leaf(int32_t k, const std::string& v, int32_t address) { return Entry{-address, key(k, v, address)}; }
  Entry end(int32_t k, int32_t pointer = 0) { return Entry{pointer, t().endKey(k)}; }
  Entry inner(int32_t k, const std::string& v, int32_t child, int32_t address = 0) {
    return Entry{child, key(k, v, address)};
  }

  int32_t search(int32_t k, const Bytes& sought, int32_t mode = kSearchExact) {
    selectKey(f(), k);
    return searchKey(f(), sought.data(), mode);
  }
  Bytes foundKey() { return Bytes(f().foundKey, f().foundKey + keySearchArea().keySize); }

  // Steps from a position whose key is `position` (key k).
  int32_t step(int32_t k, const Bytes& position, int32_t s) {
    std::memcpy(f().positionKey, position.data(), position.size());
    selectKey(f(), k);
    return stepKey(f(), s);
  }

  kvtest::TempDir dir_;
  std::unique_ptr<kvtest::KeyTestFile> file_;
  int files_ = 0;
};

// A two-level tree of key 0 with three leaves:
//   root: [c -> A] [f -> B] [end -> C]
//   A: a b          (c was removed: its parent key is an upper bound)
//   B: d e f
//   C: g end
struct ThreeLeaves {
  int32_t root, a, b, c;
};
ThreeLeaves writeThreeLeaves(kvtest::KeyTestFile& t, KeySearchTree& s, int32_t k) {
  ThreeLeaves tree{t.newBlock(), t.newBlock(), t.newBlock(), t.newBlock()};
  t.writeKeyBlock(tree.root, k, {s.inner(k, "c", tree.a, 0x7FFFFFFF), s.inner(k, "f", tree.b, 0x7FFFFFFF), s.end(k, tree.c)});
  t.writeKeyBlock(tree.a, k, {s.leaf(k, "a", 0x100), s.leaf(k, "b", 0x200)});
  t.writeKeyBlock(tree.b, k, {s.leaf(k, "d", 0x400), s.leaf(k, "e", 0x500), s.leaf(k, "f", 0x600)});
  t.writeKeyBlock(tree.c, k, {s.leaf(k, "g", 0x700), s.end(k)});
  t.setRoot(k, tree.root);
  return tree;
}

TEST_F(KeySearchTree, EmptyTree) {
  f().foundBlock = 99;
  f().foundAddress = 99;
  EXPECT_EQ(search(0, key(0, "a")), kErrInvalidKey);
  EXPECT_EQ(f().foundBlock, 0);
  EXPECT_EQ(f().foundIndex, 0);
  EXPECT_EQ(f().foundAddress, 0);
  EXPECT_EQ(f().foundKey[0], 0);
  EXPECT_EQ(keySearchArea().depth, 0);
  EXPECT_EQ(step(0, key(0, "a"), 1), kErrEndOfFile);
}

TEST_F(KeySearchTree, FoundAndNotFound) {
  const ThreeLeaves tree = writeThreeLeaves(t(), *this, 0);
  struct Case {
    const char* name;
    Bytes sought;
    int32_t result;
    int32_t block;
    int32_t index;
    int32_t address;
    Bytes found;
  };
  const Case cases[] = {
      {"equal entry", key(0, "e"), 0, tree.b, 1, 0x500, key(0, "e")},
      {"between entries", key(0, "dd"), 3, tree.b, 1, 0x500, key(0, "e")},
      {"equal bytes, smaller length byte", t().storedKey(0, {'e'}, 0), 3, tree.b, 1, 0x500, key(0, "e")},
      {"first key", key(0, "a"), 0, tree.a, 0, 0x100, key(0, "a")},
      {"below every key", key(0, ""), 3, tree.a, 0, 0x100, key(0, "a")},
      // Key 0 does not climb: the search ends past the last entry of A.
      {"above a leaf whose last key was removed", key(0, "c"), 3, tree.a, 2, 0, Bytes(3, 0)},
      {"above every real key: the end entry", key(0, "h"), 3, tree.c, 1, 0, t().endKey(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search(0, c.sought), c.result) << c.name;
    EXPECT_EQ(f().foundBlock, c.block) << c.name;
    EXPECT_EQ(f().foundIndex, c.index) << c.name;
    EXPECT_EQ(f().foundAddress, c.address) << c.name;
    EXPECT_EQ(f().foundKeyNumber, 0) << c.name;
    EXPECT_EQ(foundKey(), c.found) << c.name;
    EXPECT_EQ(keySearchArea().depth, 2) << c.name;
    EXPECT_EQ(keySearchArea().pathBlock[0], tree.root) << c.name;
    EXPECT_EQ(keySearchArea().pathBlock[1], c.block) << c.name;
    EXPECT_EQ(keySearchArea().pathIndex[1], c.index) << c.name;
  }
}

// Keys with a suffix climb from a leaf with nothing at or above the key
// to the next leaf; with kFlagACounterCheck only in mode 1.
TEST_F(KeySearchTree, ClimbingToTheNextLeaf) {
  const ThreeLeaves tree = writeThreeLeaves(t(), *this, 1);
  EXPECT_EQ(search(1, key(1, "c", 0x300)), kErrInvalidKey);
  EXPECT_EQ(f().foundBlock, tree.b);
  EXPECT_EQ(f().foundIndex, 0);
  EXPECT_EQ(f().foundAddress, 0x400);
  EXPECT_EQ(foundKey(), key(1, "d", 0x400));
  EXPECT_EQ(keySearchArea().depth, 2);
  EXPECT_EQ(keySearchArea().pathIndex[0], 1);
  EXPECT_EQ(keySearchArea().pathBlock[1], tree.b);

  f().flagsA |= kFlagACounterCheck;
  EXPECT_EQ(search(1, key(1, "c", 0x300), kSearchExact), kErrInvalidKey);
  EXPECT_EQ(f().foundBlock, tree.a);
  EXPECT_EQ(f().foundIndex, 2);
  EXPECT_EQ(f().foundAddress, 0);
  EXPECT_EQ(search(1, key(1, "c", 0x300), kSearchFirst), kErrInvalidKey);
  EXPECT_EQ(f().foundBlock, tree.b);
}

TEST_F(KeySearchTree, PrefixSearchOfAnAlternateValue) {
  const int32_t root = t().newBlock();
  t().writeKeyBlock(root, 1,
                    {leaf(1, "a", 0x300), leaf(1, "b", 512), leaf(1, "b", 1024), leaf(1, "c", 0x100), end(1)});
  t().setRoot(1, root);
  // The value alone reaches the first record with it, whatever its address.
  const Bytes value = t().storedKey(1, {'b', 0});
  selectKey(f(), 1);
  EXPECT_EQ(prefixSearch(f(), value.data()), 0);
  EXPECT_EQ(f().foundAddress, 512);
  EXPECT_EQ(f().foundIndex, 1);
  // The exact search does not take the prefix.
  EXPECT_EQ(search(1, value, kSearchFirst), kErrInvalidKey);
  // A value nobody has, and a value that is only a prefix of the bytes.
  selectKey(f(), 1);
  EXPECT_EQ(prefixSearch(f(), t().storedKey(1, {'b', 'b'}).data()), kErrInvalidKey);
  EXPECT_EQ(prefixSearch(f(), t().storedKey(1, {'0', 0}).data()), kErrInvalidKey);
  // A shorter value whose bytes start the entry's is no match: the length
  // byte must be the value's plus the suffix.
  EXPECT_EQ(prefixSearch(f(), t().storedKey(1, {'b'}).data()), kErrInvalidKey);
  // Two records with the value are ordered by address: the step from the
  // first gives the second.
  EXPECT_EQ(step(1, key(1, "b", 512), 1), 0);
  EXPECT_EQ(f().foundAddress, 1024);
  EXPECT_EQ(foundKey(), key(1, "b", 1024));
}

// Every block size from 1 to 255 entries, every place a key can fall: the
// search chooses the first entry not below the key and reads nothing past
// the count (a block of two entries probed at its last entry first).
TEST_F(KeySearchTree, BinarySearchChoosesTheFirstEntryNotBelow) {
  open(treeLayout(4096, 2));
  const int32_t root = t().newBlock();
  t().setRoot(0, root);
  auto value = [&](int32_t v) { return t().storedKey(0, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); };
  for (int32_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 100, 127, 128, 254, 255}) {
    std::vector<Entry> entries;
    for (int32_t i = 0; i < n; ++i) entries.push_back(Entry{-(i + 1), value(2 * i + 1)});
    t().writeKeyBlock(root, 0, entries);
    discardCache(f());
    for (int32_t v = 0; v <= 2 * n; ++v) {
      const int32_t expected = v / 2;  // entries hold the odd values 1, 3, ...
      EXPECT_EQ(search(0, value(v)), v % 2 == 1 ? 0 : kErrInvalidKey) << n << " entries, value " << v;
      EXPECT_EQ(f().foundIndex, expected) << n << " entries, value " << v;
    }
  }
}

TEST_F(KeySearchTree, StepsThroughTheTree) {
  writeThreeLeaves(t(), *this, 0);
  struct Case {
    const char* name;
    Bytes position;
    int32_t step;
    int32_t result;
    int32_t address;  // of the entry reached when the result is 0
  };
  Bytes beforeAll = key(0, "");
  beforeAll[0] = 255;  // a position as open leaves it
  const Case cases[] = {
      {"next within a leaf", key(0, "d"), 1, 0, 0x500},
      {"next into the following leaf", key(0, "b"), 1, 0, 0x400},
      {"previous into the preceding leaf", key(0, "d"), -1, 0, 0x200},
      {"current", key(0, "e"), 0, 0, 0x500},
      {"next from a removed key: the first above it", key(0, "c"), 1, 0, 0x400},
      {"current of a removed key: the first above it", key(0, "c"), 0, 0, 0x400},
      {"previous of a removed key: the greatest below it", key(0, "c"), -1, 0, 0x200},
      {"next from the last real key: the end entry", key(0, "g"), 1, kErrEndOfFile, 0},
      {"previous from the first key", key(0, "a"), -1, kErrEndOfFile, 0},
      {"next from before every key", beforeAll, 1, 0, 0x100},
      {"current before every key", beforeAll, 0, 0, 0x100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step(0, c.position, c.step), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(f().foundAddress, c.address) << c.name;
      EXPECT_EQ(f().foundKeyNumber, 0) << c.name;
      EXPECT_EQ(f().foundBlock, keySearchArea().pathBlock[1]) << c.name;
      EXPECT_EQ(f().foundIndex, keySearchArea().pathIndex[1]) << c.name;
    }
  }
}

TEST_F(KeySearchTree, StepsVisitEveryKeyInOrder) {
  writeThreeLeaves(t(), *this, 1);
  const int32_t forward[] = {0x100, 0x200, 0x400, 0x500, 0x600, 0x700};
  Bytes position = key(1, "");
  position[0] = 255;
  for (int32_t address : forward) {
    ASSERT_EQ(step(1, position, 1), 0);
    EXPECT_EQ(f().foundAddress, address);
    position = foundKey();
  }
  EXPECT_EQ(step(1, position, 1), kErrEndOfFile);
  for (int i = 4; i >= 0; --i) {
    ASSERT_EQ(step(1, position, -1), 0);
    EXPECT_EQ(f().foundAddress, forward[i]);
    position = foundKey();
  }
  EXPECT_EQ(step(1, position, -1), kErrEndOfFile);
}

// Empty leaves can remain in trees whose blocks hold fewer than four
// entries; searches and steps pass over them.
TEST_F(KeySearchTree, EmptyLeavesArePassed) {
  int32_t emptyLeaf[2] = {0, 0};
  for (int32_t k : {0, 1}) {
    const int32_t root = t().newBlock(), a = t().newBlock(), empty = t().newBlock(), c = t().newBlock();
    t().writeKeyBlock(root, k, {inner(k, "b", a, 0x7FFFFFFF), inner(k, "d", empty, 0x7FFFFFFF), end(k, c)});
    t().writeKeyBlock(a, k, {leaf(k, "a", 0x100), leaf(k, "b", 0x200)});
    t().writeKeyBlock(empty, k, {});
    t().writeKeyBlock(c, k, {leaf(k, "e", 0x500), end(k)});
    t().setRoot(k, root);
    emptyLeaf[k] = empty;
    EXPECT_EQ(step(k, key(k, "b", 0x200), 1), 0) << k;
    EXPECT_EQ(f().foundAddress, 0x500) << k;
    EXPECT_EQ(step(k, key(k, "e", 0x500), -1), 0) << k;
    EXPECT_EQ(f().foundAddress, 0x200) << k;
  }
  // The alternate key climbs over the empty leaf; key 0 stops in it.
  EXPECT_EQ(search(1, key(1, "c", 1)), kErrInvalidKey);
  EXPECT_EQ(f().foundAddress, 0x500);
  EXPECT_EQ(search(0, key(0, "c")), kErrInvalidKey);
  EXPECT_EQ(f().foundBlock, emptyLeaf[0]);
  EXPECT_EQ(f().foundAddress, 0);
  // The step from there goes on to the next leaf.
  EXPECT_EQ(step(0, key(0, "c"), 1), 0);
  EXPECT_EQ(f().foundAddress, 0x500);
}

// A chain of single-entry inner blocks `levels` deep over one leaf.
int32_t writeChain(kvtest::KeyTestFile& t, KeySearchTree& s, int32_t levels) {
  std::vector<int32_t> blocks;
  for (int32_t i = 0; i < levels; ++i) blocks.push_back(t.newBlock());
  for (int32_t i = 0; i + 1 < levels; ++i) t.writeKeyBlock(blocks[i], 0, {s.end(0, blocks[i + 1])});
  t.writeKeyBlock(blocks.back(), 0, {s.leaf(0, "a", 0x100), s.end(0)});
  t.setRoot(0, blocks[0]);
  return blocks.back();
}

TEST_F(KeySearchTree, SixteenLevelsAreSearchedSeventeenRefused) {
  const int32_t leafBlock = writeChain(t(), *this, 16);
  EXPECT_EQ(search(0, key(0, "a")), 0);
  EXPECT_EQ(keySearchArea().depth, 16);
  EXPECT_EQ(f().foundBlock, leafBlock);
  EXPECT_EQ(step(0, key(0, "a"), 1), kErrEndOfFile);

  open();
  writeChain(t(), *this, 17);
  f().foundAddress = 0x1234;
  EXPECT_EQ(raisedBy([&] { search(0, key(0, "a")); }), kErrDamagedKeyBlock);
  EXPECT_EQ(f().foundAddress, 0x1234);  // the result fields are left as they were
}

TEST_F(KeySearchTree, DamagedTreesGiveErrors) {
  struct Case {
    const char* name;
    std::function<void(KeySearchTree&, kvtest::KeyTestFile&)> write;
    int32_t key;
    const char* sought;
    int32_t step;  // 2: search only
  };
  const Case cases[] = {
      {"entry count beyond what fits",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock();
         t.writeKeyBlock(r, 0, {s.leaf(0, "a", 1), s.end(0)}, (1024 - 6) / 7 + 1);
         t.setRoot(0, r);
       },
       0, "a", 2},
      {"pointer to a block of another type",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), d = t.newBlock();
         t.writeKeyBlock(r, 0, {s.end(0, d)});
         std::vector<uint8_t> data(1024, 0);
         data[0] = kBlockTypeData;
         putBE32(data.data() + 1, static_cast<uint32_t>(d));
         t.writeBlock(d, data);
         t.setRoot(0, r);
       },
       0, "a", 2},
      {"pointer to a block of another type already in the cache",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), d = t.newBlock();
         t.writeKeyBlock(r, 0, {s.end(0, d)});
         std::vector<uint8_t> data(1024, 0);
         data[0] = kBlockTypeMap;
         putBE32(data.data() + 1, static_cast<uint32_t>(d));
         t.writeBlock(d, data);
         getBlock(t.file(), d, kExpectAny);
         t.setRoot(0, r);
       },
       0, "a", 2},
      {"pointer beyond the end of the file",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock();
         t.writeKeyBlock(r, 0, {s.end(0, r + 64 * 1024)});
         t.setRoot(0, r);
       },
       0, "a", 2},
      {"a block that points at itself",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock();
         t.writeKeyBlock(r, 0, {s.end(0, r)});
         t.setRoot(0, r);
       },
       0, "a", 2},
      {"negative root address",
       [](KeySearchTree&, kvtest::KeyTestFile& t) { t.setRoot(0, -512); }, 0, "a", 2},
      {"inner root without an end entry, key above it",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), l = t.newBlock();
         t.writeKeyBlock(r, 0, {s.inner(0, "b", l)});
         t.writeKeyBlock(l, 0, {s.leaf(0, "a", 1), s.leaf(0, "b", 2)});
         t.setRoot(0, r);
       },
       0, "c", 2},
      {"an inner block where a leaf is due",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), l = t.newBlock(), i = t.newBlock(), l2 = t.newBlock();
         t.writeKeyBlock(r, 0, {s.inner(0, "b", l), s.end(0, i)});
         t.writeKeyBlock(l, 0, {s.leaf(0, "a", 1), s.leaf(0, "b", 2)});
         t.writeKeyBlock(i, 0, {s.end(0, l2)});
         t.writeKeyBlock(l2, 0, {s.end(0)});
         t.setRoot(0, r);
       },
       0, "b", 1},
      {"a leaf entry above the leaf level",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), i = t.newBlock(), l = t.newBlock(), l2 = t.newBlock();
         t.writeKeyBlock(r, 0, {s.inner(0, "b", i), s.end(0, l2)});
         t.writeKeyBlock(i, 0, {s.inner(0, "b", l)});
         t.writeKeyBlock(l, 0, {s.leaf(0, "a", 1), s.leaf(0, "b", 2)});
         t.writeKeyBlock(l2, 0, {s.end(0)});
         t.setRoot(0, r);
       },
       0, "b", 1},
      {"an empty inner block on the way down",
       [](KeySearchTree& s, kvtest::KeyTestFile& t) {
         const int32_t r = t.newBlock(), i = t.newBlock(), l = t.newBlock(), e = t.newBlock();
         t.writeKeyBlock(r, 0, {s.inner(0, "b", i), s.end(0, e)});
         t.writeKeyBlock(i, 0, {s.inner(0, "b", l)});
         t.writeKeyBlock(l, 0, {s.leaf(0, "a", 1), s.leaf(0, "b", 2)});
         t.writeKeyBlock(e, 0, {});
         t.setRoot(0, r);
       },
       0, "b", 1},
  };
  for (const Case& c : cases) {
    open();
    c.write(*this, t());
    const int32_t error = raisedBy([&] {
      if (c.step == 2) {
        search(c.key, key(c.key, c.sought));
      } else {
        step(c.key, key(c.key, c.sought), c.step);
      }
    });
    EXPECT_NE(error, 0) << c.name;
    if (std::string(c.name) != "pointer beyond the end of the file") {
      EXPECT_EQ(error, kErrDamagedKeyBlock) << c.name;
    }
  }
}

// The path of a search lives in the calling thread's work area: threads
// searching different files at the same time keep their own paths.
TEST(KeySearchThreads, EachThreadHasItsOwnPath) {
  kvtest::TempDir dir;
  auto worker = [&](int32_t id, bool* ok) {
    kvtest::KeyTestFile t(treeLayout(), dir.file("thread" + std::to_string(id) + ".dat"));
    OpenFile& f = t.file();
    // A root over `id + 1` leaves of one entry each, the last with the end entry.
    const int32_t leaves = id + 2;
    std::vector<int32_t> blocks;
    const int32_t root = t.newBlock();
    for (int32_t i = 0; i < leaves; ++i) blocks.push_back(t.newBlock());
    std::vector<Entry> top;
    for (int32_t i = 0; i < leaves; ++i) {
      const Bytes k = t.storedKey(0, {static_cast<uint8_t>('a' + i), 0});
      t.writeKeyBlock(blocks[i], 0, i + 1 < leaves ? std::vector<Entry>{Entry{-(i + 1), k}}
                                                   : std::vector<Entry>{Entry{-(i + 1), k}, Entry{0, t.endKey(0)}});
      top.push_back(Entry{blocks[i], i + 1 < leaves ? k : t.endKey(0)});
    }
    t.writeKeyBlock(root, 0, top);
    t.setRoot(0, root);
    *ok = true;
    for (int round = 0; round < 2000 && *ok; ++round) {
      const int32_t i = round % leaves;
      selectKey(f, 0);
      const Bytes k = t.storedKey(0, {static_cast<uint8_t>('a' + i), 0});
      *ok = searchKey(f, k.data(), kSearchExact) == 0 && keySearchArea().depth == 2 && keySearchArea().pathBlock[0] == root &&
            keySearchArea().pathIndex[0] == i && keySearchArea().pathBlock[1] == blocks[i] && f.foundAddress == i + 1;
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread a(worker, 1, &ok1), b(worker, 5, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(KeyOrder, ComparesKeyBytesThenLength) {
  const Bytes a = {2, 'a', 'b', 0}, b = {2, 'a', 'c', 0}, shorter = {1, 'a', 'b', 0}, high = {2, 0xFF, 0, 0};
  EXPECT_LT(compareStoredKeys(a.data(), b.data(), 3), 0);
  EXPECT_GT(compareStoredKeys(b.data(), a.data(), 3), 0);
  EXPECT_EQ(compareStoredKeys(a.data(), a.data(), 3), 0);
  EXPECT_LT(compareStoredKeys(shorter.data(), a.data(), 3), 0);  // equal bytes: smaller length first
  EXPECT_LT(compareStoredKeys(b.data(), high.data(), 3), 0);     // unsigned bytes
  const Bytes padded = {1, 'a', 'b', 1};
  EXPECT_GT(compareStoredKeys(padded.data(), a.data(), 3), 0);   // padding takes part
}

TEST(KeyBlockCapacity, CapsAt255) {
  EXPECT_EQ(keyBlockCapacity(4096, 6), 255);
  EXPECT_EQ(keyBlockCapacity(1024, 15), 67);
  EXPECT_EQ(keyBlockCapacity(1024, 2000), 0);
  EXPECT_EQ(keyBlockCapacity(0, 6), 0);
}

}  // namespace
}  // namespace kv
