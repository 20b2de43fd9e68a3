// Seeking, stepping through multi-level trees, saving and restoring the
// position, and the key utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/keys/read_test_files.h"
#include "kvfile32/storage/block_cache.h"

namespace kvtest {
namespace {

int32_t seek(int32_t handle, const std::string& key, int32_t keyNumber = 1) {
  return KVK_seek(handle, key.data(), static_cast<int32_t>(key.size()), keyNumber);
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Records K000, K002, ... K078 (40), key 1 on data field 1: "v00" for the
// first four, "v01" for the next four and so on; trees of 3 entries per
// leaf and 2 per inner block, five levels deep.
class SteppingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<RecordFixture>(dir_.file("steps.dat"), alternateKeyLayout());
    ASSERT_TRUE(fixture_->ok());
    for (int n = 0; n < 40; ++n) {
      char data[32];
      std::snprintf(data, sizeof data, "v%02d,record %d", n / 4, n);
      fixture_->addRecord(numberedKey(2 * n), data);
    }
    fixture_->finish(TreeShape{3, 2});
    ASSERT_GE(fixture_->depth(0), 4);
    handle_ = std::make_unique<OpenHandle>(fixture_->path());
  }

  int32_t h() const { return *handle_; }

  // The keys of key 0 in order, from `from` to `to` inclusive, stepping by 2.
  static std::vector<std::string> evenKeys(int from, int to, int by) {
    std::vector<std::string> keys;
    for (int n = from; by > 0 ? n <= to : n >= to; n += by) keys.push_back(numberedKey(n));
    return keys;
  }

  TempDir dir_;
  std::unique_ptr<RecordFixture> fixture_;
  std::unique_ptr<OpenHandle> handle_;
};

TEST_F(SteppingFile, NextAndPreviousWalkEveryLeafAndStopAtBothEnds) {
  EXPECT_EQ(seek(h(), ""), -1);
  std::vector<std::string> forward = evenKeys(0, 78, 2);
  forward.push_back("#4");
  EXPECT_EQ(readKeys(h(), 2), forward);
  EXPECT_EQ(keyOf(readAt(h(), 1).bytes), "K078") << "the step past the end left the position";
  std::vector<std::string> backward = evenKeys(76, 0, -2);
  backward.push_back("#4");
  EXPECT_EQ(readKeys(h(), 3), backward);
  EXPECT_EQ(keyOf(readAt(h(), 1).bytes), "K000");
}

TEST_F(SteppingFile, SeekFoundAndNotFoundPositionBeforeAndOnTheKey) {
  struct SeekCase {
    std::string key;
    int32_t result;
    std::string current, next, previous;  // what modes 1, 2 and 3 read afterwards ("#4": end)
  };
  const std::vector<SeekCase> cases = {
      {"K010", 0, "K010", "K012", "K008"},
      {"K011", -1, "K012", "K012", "K010"},
      {"", -1, "K000", "K000", "#4"},
      {"K0", -1, "K000", "K000", "#4"},
      {"K000", 0, "K000", "K002", "#4"},
      {"K078", 0, "K078", "#4", "K076"},
      {"Z", -1, "#4", "#4", "K078"},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE("seek '" + c.key + "'");
    const int32_t modes[] = {1, 2, 3};
    const std::string* expected[] = {&c.current, &c.next, &c.previous};
    for (int m = 0; m < 3; ++m) {
      KVK_seek(h(), "", 0, 1);  // leaves error number 3
      ASSERT_EQ(seek(h(), c.key), c.result);
      if (c.result == -1) {
        EXPECT_EQ(KVK_geterrno(), 3);
      }
      const Read r = readAt(h(), modes[m]);
      EXPECT_EQ(r.result < 0 ? "#" + std::to_string(r.error) : keyOf(r.bytes), *expected[m]) << "mode " << modes[m];
    }
  }
}

TEST_F(SteppingFile, SeekOnTheAlternateKeyFindsTheFirstRecordWithTheValueAndFollowsThatKey) {
  // Records 12 to 15 carry "v03"; among equal values the record address
  // orders them, as the fixture's tree does.
  const std::vector<size_t>& order = fixture_->order(1);
  size_t at = 0;
  while (at < order.size() && order[at] / 4 != 3) ++at;
  ASSERT_LT(at + 4, order.size());
  EXPECT_EQ(seek(h(), "v03", 2), 0);
  for (size_t i = at; i < at + 5; ++i) {
    const Read r = readAt(h(), i == at ? 1 : 2);
    EXPECT_EQ(keyOf(r.bytes), numberedKey(2 * static_cast<int>(order[i]))) << i;
  }
  // Key number 0 keeps the current key, which is now key 1.
  EXPECT_EQ(seek(h(), "v01", 0), 0);
  EXPECT_EQ(keyOf(readAt(h(), 1).bytes), numberedKey(2 * static_cast<int>(order[4])));
  EXPECT_EQ(seek(h(), "v0", 2), -1);
  EXPECT_EQ(keyOf(readAt(h(), 2).bytes), numberedKey(2 * static_cast<int>(order[0])));
}

TEST_F(SteppingFile, SeekRefusesKeyNumbersAndLengthsOutOfRange) {
  struct SeekCase {
    std::string key;
    int32_t keyNumber, error;  // 3: allowed, not found
  };
  const std::vector<SeekCase> cases = {
      {"K010", 3, 6},  // lastKey is 1
      {"K010", 17, 6},
      {"K0100", 1, 3},  // key 0: keySize 5, five value bytes are allowed
      {"K01000", 1, 7},
      {"v03X", 2, 3},  // key 1: keySize 8 less the 4-byte address
      {"v03XY", 2, 7},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.key + " on key number " + std::to_string(c.keyNumber));
    EXPECT_EQ(seek(h(), c.key, c.keyNumber), -1);
    EXPECT_EQ(KVK_geterrno(), c.error);
  }
  EXPECT_EQ(KVK_seek(h(), nullptr, 3, 1), -1);
  EXPECT_EQ(KVK_geterrno(), 7);
}

TEST_F(SteppingFile, GetposAndSetposRestoreTheRecord) {
  ASSERT_EQ(seek(h(), "K020"), 0);
  ASSERT_EQ(keyOf(readAt(h(), 1).bytes), "K020");
  const int32_t saved = KVK_getpos(h());
  EXPECT_EQ(saved, fixture_->placement(10).address);
  for (int i = 0; i < 5; ++i) readAt(h(), 2);
  EXPECT_EQ(KVK_setpos(h(), saved), 0);
  EXPECT_EQ(keyOf(readAt(h(), 1).bytes), "K020");
  EXPECT_EQ(keyOf(readAt(h(), 2).bytes), "K022");
  EXPECT_EQ(keyOf(readAt(h(), 3).bytes), "K020");

  // A position whose record cannot be fetched is refused with its number,
  // not as a failure: the error number stays, and so does the position.
  readAt(h(), 0x42, 300, 0, 0);  // error 17
  const int32_t block = saved & ~0xFF;
  EXPECT_EQ(KVK_setpos(h(), block | 200), 3);
  EXPECT_EQ(KVK_setpos(h(), fixture_->root(0) | 1), 3);
  EXPECT_EQ(KVK_geterrno(), 17);
  EXPECT_EQ(keyOf(readAt(h(), 1).bytes), "K020");
}

TEST(Position, KeyOnlyFilesSaveTheBlockAndIndex) {
  TempDir dir;
  RecordFixture fixture(dir.file("keys.dat"), keyOnlyLayout());
  ASSERT_TRUE(fixture.ok());
  for (int n = 0; n < 10; ++n) fixture.addRecord(numberedKey(n), "");
  fixture.finish(TreeShape{4, 2});
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, "K005"), 0);
  const int32_t saved = KVK_getpos(h);
  EXPECT_EQ(saved, fixture.leaves(0)[1] | 1);
  readAt(h, 2);
  readAt(h, 2);
  EXPECT_EQ(KVK_setpos(h, saved), 0);
  EXPECT_EQ(keyOf(readAt(h, 1).bytes), "K005");
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "K006");
  EXPECT_EQ(KVK_setpos(h, fixture.leaves(0)[1] | 4), 3) << "the leaf holds 4 entries";
  EXPECT_EQ(KVK_setpos(h, fixture.leaves(0)[1] | 255), 3);
  EXPECT_EQ(keyOf(readAt(h, 1).bytes), "K006");
}

// ---------------------------------------------------------------------------
// KVK_keyadjust: the stored form of a caller's value.

TEST(KeyAdjust, ConvertsEachSegmentAndWritesOnlyTheGivenBytes) {
  kv::FileLayout layout = dataBlockLayout(9);
  kv::KeyLayout key;
  key.segments.push_back(kv::SegmentLayout{255, 0, 3, true, 0, 0});        // descending
  key.segments.push_back(kv::SegmentLayout{255, 3, 2, false, 0x0002, 0});  // upper case
  key.segments.push_back(kv::SegmentLayout{255, 5, 4, false, 0x0010 | 0x2000, 0});  // reversed, top bit
  layout.keys = {key};
  TempDir dir;
  RecordFixture fixture(dir.file("adjust.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  fixture.finish();
  OpenHandle h(fixture.path());
  struct AdjustCase {
    std::string value, stored;
    int32_t keyNumber, result, error;
  };
  const std::vector<AdjustCase> cases = {
      {"abc", "\x9E\x9D\x9C", 1, 0, 0},
      {"ab", "\x9E\x9D", 0, 0, 0},
      {"abcde", "\x9E\x9D\x9C" "DE", 1, 0, 0},
      {"abcdeWXYZ", "\x9E\x9D\x9C" "DE\xDAYXW", 1, 0, 0},
      {"abcdeWX", "\x9E\x9D\x9C" "DE\xD8W", 1, 0, 0},
      {"abcdeWXYZ!", "\x9E\x9D\x9C" "DE\xDAYXW!", 1, 0, 0},  // keySize bytes; the last is left
      {"abcdeWXYZ!!", "", 1, -1, 7},  // longer than keySize
      {"abc", "", 2, -1, 6},
  };
  for (const AdjustCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::string buffer = c.value + "#sentinel";
    EXPECT_EQ(KVK_keyadjust(h, &buffer[0], static_cast<int32_t>(c.value.size()), c.keyNumber), c.result);
    if (c.result == 0) {
      EXPECT_EQ(hexOf(buffer.substr(0, c.value.size())), hexOf(c.stored));
      EXPECT_EQ(buffer.substr(c.value.size()), "#sentinel");
    } else {
      EXPECT_EQ(KVK_geterrno(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// KVK_GetKey.

TEST_F(SteppingFile, GetKeyOfAnotherKeyReturnsValueAndAddressAndFollowsThatKey) {
  ASSERT_EQ(seek(h(), "K026"), 0);  // record 13, value "v03"
  char buffer[16];
  EXPECT_EQ(KVK_GetKey(h(), buffer, 8, 1), 7);
  const int32_t address = fixture_->placement(13).address;
  const std::string expected = std::string("v03") + static_cast<char>(address >> 24) +
                               static_cast<char>(address >> 16) + static_cast<char>(address >> 8) +
                               static_cast<char>(address);
  EXPECT_EQ(hexOf(std::string(buffer, 7)), hexOf(expected));
  EXPECT_EQ(buffer[7], 0);
  // The position is now on record 13's entry of key 1.
  const std::vector<size_t>& order = fixture_->order(1);
  size_t at = 0;
  while (order[at] != 13) ++at;
  EXPECT_EQ(keyOf(readAt(h(), 2).bytes), numberedKey(2 * static_cast<int>(order[at + 1])));
  // The current key: from the position key without another search.
  EXPECT_EQ(KVK_GetKey(h(), buffer, 8, -1), 7);
  EXPECT_EQ(std::string(buffer, 3), "v03");

  struct SizeCase {
    int32_t size, keyNumber, result, error;
  };
  const std::vector<SizeCase> sizes = {
      {5, 0, 4, 0},   // key 0: keySize 5
      {4, 0, -1, 7},
      {4, 1, 4, 0},   // key 1: keySize 8 less the suffix; the address is cut
      {3, 1, -1, 7},
      {0, 0, -1, 7},
      {8, 2, -1, 6},
      {8, -2, -1, 6},
  };
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " key " + std::to_string(c.keyNumber));
    char out[16];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(KVK_GetKey(h(), out, c.size, c.keyNumber), c.result);
    if (c.result < 0) {
      EXPECT_EQ(KVK_geterrno(), c.error);
    }
    for (int32_t i = c.size > 0 ? c.size : 0; i < 16; ++i) {
      ASSERT_EQ(out[i], 0x55) << "byte " << i << " written";
    }
  }
  EXPECT_EQ(KVK_GetKey(h(), nullptr, 8, 0), -1);
  EXPECT_EQ(KVK_geterrno(), 7);
}

TEST(GetKey, UndoesReversalTopBitAndInversionButKeepsTheCaseMap) {
  kv::FileLayout layout = dataBlockLayout(6);
  layout.separator = kv::SeparatorKind::Byte;
  layout.separatorByte = ',';
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 2, true, 0x0010 | 0x2000, 0});  // all three, reversed first
  k0.segments.push_back(kv::SegmentLayout{255, 2, 4, false, 0x0002, 0});          // upper case
  kv::KeyLayout k1;
  k1.segments.push_back(kv::SegmentLayout{1, 0, 4, true, 0x0010 | 0x2000, 0});
  layout.keys = {k0, k1};
  TempDir dir;
  RecordFixture fixture(dir.file("reverse.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  fixture.addRecord("XYabcd", "wxyz,1");
  fixture.addRecord("QRefgh", "mnop,2");
  fixture.finish();
  OpenHandle h(fixture.path());
  ASSERT_EQ(seek(h, ""), -1);
  ASSERT_EQ(keyOf(readAt(h, 2).bytes, 6), "XYabcd");  // descending: X sorts first
  char buffer[16] = {};
  EXPECT_EQ(KVK_GetKey(h, buffer, 7, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "XYABCD");
  EXPECT_EQ(KVK_GetKey(h, buffer, 9, 1), 8);
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
  // The converted key a seek stores compares equal to the tree's.
  EXPECT_EQ(seek(h, "QReFGH"), 0);
  EXPECT_EQ(KVK_GetKey(h, buffer, 7, -1), 6);
  EXPECT_EQ(std::string(buffer, 6), "QREFGH");
}

TEST(GetKey, FindsTheRecordAmongEqualPrimaryKeys) {
  kv::FileLayout layout = dataBlockLayout();
  layout.duplicatePrimaryKeys = true;
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 4, false, 0, 0});
  layout.keys = {k0};
  TempDir dir;
  RecordFixture fixture(dir.file("dups.dat"), layout);
  ASSERT_TRUE(fixture.ok());
  fixture.addRecord("AAA", "before");
  for (int i = 0; i < 6; ++i) fixture.addRecord("DUP", "copy " + std::to_string(i));
  fixture.addRecord("ZZZ", "after");
  fixture.finish(TreeShape{3, 2});
  OpenHandle h(fixture.path());
  // A read by address finds no entry (the counter is not rebuilt): the
  // position key is empty, and GetKey walks the equal values to the record.
  const Read r = readAt(h, 0x42, 300, 0, fixture.placement(4).address);
  ASSERT_EQ(r.bytes, asRead("DUP", "copy 3"));
  char buffer[8] = {};
  EXPECT_EQ(KVK_GetKey(h, buffer, 8, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "DUP");
  EXPECT_EQ(readAt(h, 2).bytes, asRead("DUP", "copy 4")) << "the position is on the record's own entry";
  EXPECT_EQ(readAt(h, 3).bytes, asRead("DUP", "copy 3"));
}

// ---------------------------------------------------------------------------
// Dirty reads: the fast step within a cached leaf.

uint32_t ageOf(const ::OpenFile& file, int32_t address) {
  const kv::BlockBuffer* b = kv::cachedBlock(file, address);
  return b != nullptr ? b->age : 0;
}

TEST(DirtyRead, StepsWithinTheCachedLeafWithoutSearchingAndFallsBackOnAChangedRecord) {
  TempDir dir;
  RecordFixture fixture(dir.file("dirty.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  for (int n = 0; n < 12; ++n) fixture.addRecord(numberedKey(n), "data " + std::to_string(n));
  fixture.finish(TreeShape{6, 4});
  // Record K003's key area no longer says what its entry says.
  const int32_t k3 = fixture.placement(3).address;
  const std::vector<uint8_t> block = fixture.readBlock(k3 & ~0xFF);
  const int32_t slot = k3 & 0xFF;
  const int32_t o = (block[6 + 2 * slot] << 8) | block[6 + 2 * slot + 1];
  fixture.patchBlock(k3 & ~0xFF, 6 + o + 1, bytesOf("X"));

  EnvironmentScope env;
  env.mode(2, 1);
  OpenHandle h(fixture.path(), env);
  const int32_t root = fixture.root(0);
  ASSERT_EQ(seek(h, "K001"), 0);
  const uint32_t rootAge = ageOf(h.file(), root);
  ASSERT_NE(rootAge, 0u);
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "K002");
  EXPECT_EQ(ageOf(h.file(), root), rootAge) << "no search from the root";
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "X003") << "the same record through the normal step";
  const uint32_t searched = ageOf(h.file(), root);
  EXPECT_GT(searched, rootAge) << "a changed record falls back to the normal step";
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "K004");
  EXPECT_EQ(ageOf(h.file(), root), searched) << "K004 by the fast step again";

  env.mode(2, 0);
  EXPECT_EQ(keyOf(readAt(h, 2).bytes), "K005");
  EXPECT_GT(ageOf(h.file(), root), searched) << "without dirty reads every step searches";
}

// ---------------------------------------------------------------------------
// Handles.

TEST(PositionExports, RefuseHandlesThatNameNoOpenFile) {
  TempDir dir;
  RecordFixture fixture(dir.file("closed.dat"), dataBlockLayout());
  ASSERT_TRUE(fixture.ok());
  fixture.finish();
  const int32_t closed = KVK_open(fixture.path().c_str());
  ASSERT_GT(closed, 0);
  ASSERT_EQ(KVK_close(closed), 0);
  char buffer[16] = "key";
  for (const int32_t handle : {0, -1, closed, 0x7FFFFFF0}) {
    SCOPED_TRACE(handle);
    const int32_t results[] = {
        KVK_seek(handle, buffer, 3, 1),        KVK_getpos(handle),
        KVK_setpos(handle, 512),               KVK_keyadjust(handle, buffer, 3, 1),
        KVK_GetKey(handle, buffer, 16, 0),     KVK_read(handle, buffer, 16, 1),
        KVK_ExtRead(handle, buffer, 16, 2, 0), KVK_ExtReadDirect(handle, buffer, 16, 0x42, 0, 512),
    };
    for (const int32_t r : results) {
      EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(KVK_geterrno(), 2);
  }
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// One flipped bit in the root of key 0 puts its inner keys out of order:
// searches for the keys of the leaf after the flipped key then end past the
// last key of the leaf before it, and a step from there comes back to the
// same key. Reads in
// either direction end, forward with error 11, instead of running round for
// ever.
TEST(DamagedTreeReads, FlippedBitInTheRootEndsTheReadsWithError11) {
  TempDir dir;
  RecordFixture fixture(dir.file("flipped.dat"), alternateKeyLayout());
  ASSERT_TRUE(fixture.ok());
  for (int n = 0; n < 40; ++n) fixture.addRecord(numberedKey(n), "v00,data");
  fixture.finish(TreeShape{4, 0});  // ten leaves under the root
  ASSERT_EQ(fixture.depth(0), 2);
  const int32_t root = fixture.root(0);
  std::vector<uint8_t> block = fixture.readBlock(root);
  ASSERT_GE(block[5], 4);
  const int32_t entrySize = fixture.keyLen(0) + 5;
  const int32_t firstKeyByte = 6 + entrySize + 5;  // entry 1: pointer, length byte, key bytes
  fixture.patchBlock(root, firstKeyByte, {static_cast<uint8_t>(block[static_cast<size_t>(firstKeyByte)] | 0x80)});

  for (int32_t dirty = 0; dirty <= 1; ++dirty) {
    SCOPED_TRACE(dirty ? "dirty reads" : "normal reads");
    const int32_t environment = KVK_AllocEnv();
    ASSERT_GT(environment, 0);
    if (dirty) ASSERT_EQ(KVK_dirty(1), 0);
    {
      OpenHandle h(fixture.path(), environment);
      for (int32_t mode : {2, 3}) {
        ASSERT_EQ(seek(h, mode == 2 ? "" : "Z"), -1);
        const std::vector<std::string> keys = readKeys(h, mode);
        ASSERT_LT(keys.size(), 10000u) << "reads in mode " << mode << " do not end";
        EXPECT_TRUE(keys.back() == "#11" || keys.back() == "#4") << keys.back();
        // Forward, the step from a key of the leaf after the flipped key
        // comes back to it: the damage is reported. (The dirty-read step
        // passes that leaf within its cached block and reads it whole.)
        if (mode == 2 && !dirty) EXPECT_EQ(keys.back(), "#11");
      }
    }
    KVK_DeAllocEnv(environment);
  }
}

}  // namespace
}  // namespace kvtest
