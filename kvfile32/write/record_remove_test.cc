// KVK_remove: by key and of the current record, its refusals, and what the
// position does afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Drives KVK_remove on small files and judges it from outside, by error numbers, later reads, key
// counts and the raw bytes on disk. Each test creates its own layout first, because the fixture
// adds nothing to WriteTest.
class RecordRemove : public WriteTest {};

TEST_F(RecordRemove, RefusalsChangeNothing) {
  create(writeLayout(true, 8, 100));
  for (const char* k : {"A", "B", "C"}) ASSERT_EQ(insert(k, std::string("data of ") + k), 0);
  reopen();  // no current record
  const std::vector<uint8_t> before = fileBytes(path_);
  // With 8 key bytes a stored key takes 9, the length byte included. So 10 bytes fail the length
  // check with 7, while 9 pass it and only the search refuses them, with 3.
  struct Case {
    const char* what;
    const void* key;
    int32_t length;
    int32_t error;
  } cases[] = {
      {"a key that is not there", "Q", 1, 3},
      {"a key that is longer than the key", "ABCDEFGHIJ", 10, 7},
      {"a key as long as the stored key", "ABCDEFGHI", 9, 3},
      {"a negative length", "A", -1, 7},
      {"the current record without one", nullptr, 0, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVK_remove(handle_, c.key, c.length), -1) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
  }
  EXPECT_EQ(fileBytes(path_), before);
  EXPECT_EQ(scan().size(), 3u);
}

// Fixed keys refuse 9 bytes already at the length check. The short "AB" still matches, because the
// search key is zeroed first and its length byte is set to 8 whatever length was passed.
TEST_F(RecordRemove, FixedLengthKeysTakeAtMostTheirValueLength) {
  kv::FileLayout l = writeLayout(false, 8, 20);
  l.fixedKeys = true;
  create(l);
  ASSERT_EQ(insert("AB", "x"), 0);
  EXPECT_EQ(KVK_remove(handle_, "ABCDEFGHI", 9), -1);
  EXPECT_EQ(error(), 7);
  EXPECT_EQ(remove("AB"), 0);
  EXPECT_EQ(recordCount(), 0);
}

TEST_F(RecordRemove, CurrentRecordAfterAReadOrAWrite) {
  create(alternateLayout(false, false));
  for (const char* k : {"A", "B", "C", "D"}) ASSERT_EQ(insert(k, std::string(k) + "v,data"), 0);
  ReadRecord r;
  // The position comes from key 1, yet removal starts at key 0: it looks up the key-0 entry of the
  // record at the current address.
  ASSERT_EQ(find("Bv", r, 1), 0) << "positioned through key 1";
  ASSERT_EQ(removeCurrent(), 0);
  EXPECT_EQ(dataOf("B"), "<error 3>");
  ASSERT_EQ(insert("E", "Ev"), 0);
  ASSERT_EQ(removeCurrent(), 0) << "the record just written";
  EXPECT_EQ(dataOf("E"), "<error 3>");
  EXPECT_EQ(removeCurrent(), 7) << "a removal leaves no current record";
  std::vector<ReadRecord> all = scan();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(keysInTree(1), 3);
  EXPECT_EQ(checkTrees(), "");
}

// Removal by key leaves the removed key as the position, without block or address, so reading on
// searches from where that key stood.
TEST_F(RecordRemove, NextReadAfterARemovalByKeyContinuesBehindIt) {
  create(writeLayout(true, 8, 100));
  for (const char* k : {"A", "B", "C", "D"}) ASSERT_EQ(insert(k, k), 0);
  ASSERT_EQ(remove("B"), 0);
  ReadRecord r;
  ASSERT_EQ(read(2, r), 0);
  EXPECT_EQ(r.key, keyArea("C"));
  ASSERT_EQ(remove("D"), 0);
  EXPECT_EQ(read(2, r), 4) << "nothing behind the last";
  ASSERT_EQ(read(3, r), 0);
  EXPECT_EQ(r.key, keyArea("C"));
}

TEST_F(RecordRemove, RemovingEveryRecordEmptiesTheFile) {
  create(alternateLayout(true, false));
  std::vector<std::string> keys;
  // 7919 and 1000 share no factor, so the 300 keys are distinct and arrive scattered: R1000,
  // R1919, R1838.
  for (int i = 0; i < 300; ++i) keys.push_back("R" + std::to_string(1000 + (i * 7919) % 1000));
  for (const std::string& k : keys) ASSERT_EQ(insert(k, k.substr(1) + "," + std::string(50, 'x')), 0);
  // Taking every second insertion first leaves the trees thinned out before the rest empties them.
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(remove(keys[i]), 0);
  for (size_t i = 1; i < keys.size(); i += 2) ASSERT_EQ(remove(keys[i]), 0);
  EXPECT_EQ(recordCount(), 0);
  EXPECT_EQ(header(kv::kHdrKeyRoot), 0);
  EXPECT_EQ(header(kv::kHdrKeyRoot + 4), 0);
  // Every data block was given back: no block after the map is of type 128.
  const std::vector<uint8_t> all = fileBytes(path_);
  for (size_t at = 512; at + 1024 <= all.size(); at += 1024) EXPECT_NE(all[at], 128) << "block at " << at;
  EXPECT_EQ(checkTrees(), "");
  EXPECT_EQ(checkStructure(), "");
}

}  // namespace
}  // namespace kvtest
