// Files whose key 0 allows duplicates: every record's key 0 ends in its own
// counter, inserts always add, and replacing writes act on the current
// record, which keeps its counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Runs inserts, replacing writes and removals on a file whose only key allows duplicates, once
// with data blocks and once without. The layout built here goes to the fixture, which creates the
// file for each test from the bool parameter. Because several records share the key "A", a test
// finds the first of them and steps on with read, 2 forward and 3 back, until the wanted one is
// current. Data order, counters and tree checks then show that only this record changed.
kv::FileLayout duplicatesLayout(bool dataBlocks) {
  kv::FileLayout l = writeLayout(dataBlocks, 8, 100);
  l.duplicatePrimaryKeys = true;
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  // Replaces the whole key list of writeLayout, so key 0 is the only key.
  l.keys = {k0};
  return l;
}

class DuplicateKeys : public WriteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { create(duplicatesLayout(GetParam())); }

  // The counter in the current record's key-0 entry.
  uint32_t currentCounter() {
    uint8_t key[32] = {};
    const int32_t length = KVK_GetKey(handle_, key, sizeof key, 0);
    // Also catches a negative result; the value returned cannot be mistaken for the small counters
    // the tests expect.
    if (length < 4) return 0xDEADBEEF;
    return kv::getBE32(key + length - 4);
  }

  std::vector<std::string> datas() {
    std::vector<std::string> all;
    for (const ReadRecord& r : scan()) all.push_back(r.data);
    return all;
  }
};

TEST_P(DuplicateKeys, InsertsAddRecordsWithConsecutiveCounters) {
  ASSERT_EQ(insert("A", "one"), 0);
  ASSERT_EQ(insert("A", "two"), 0);
  ASSERT_EQ(insert("B", "bee"), 0);
  EXPECT_EQ(duplicateCounter(), 3u);
  EXPECT_EQ(recordCount(), 3);
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "two", "bee"}));
  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  EXPECT_EQ(r.data, "one");
  EXPECT_EQ(currentCounter(), 1u);
  ASSERT_EQ(read(2, r), 0);
  EXPECT_EQ(r.data, "two");
  EXPECT_EQ(currentCounter(), 2u);
  EXPECT_EQ(checkTrees(), "");
}

TEST_P(DuplicateKeys, ReplacingWritesActOnTheCurrentRecord) {
  ASSERT_EQ(insert("A", "one"), 0);
  ASSERT_EQ(insert("A", "two"), 0);
  ASSERT_EQ(insert("A", "three"), 0);
  reopen();
  EXPECT_EQ(write("A", "x"), 3) << "no current record: a replacing write has nothing to act on";
  EXPECT_EQ(update("A", "x"), 3);

  ReadRecord r;
  ASSERT_EQ(find("A", r), 0);
  ASSERT_EQ(read(2, r), 0);
  ASSERT_EQ(r.data, "two");
  // The key argument does not choose the record: the current one, "two", is replaced.
  ASSERT_EQ(update("ignored", "TWO"), 0);
  EXPECT_EQ(currentCounter(), 2u) << "the record keeps its counter";
  ASSERT_EQ(read(2, r), 0) << "and stays in its place";
  EXPECT_EQ(r.data, "three");
  ASSERT_EQ(write("A", std::string(GetParam() ? 300 : 90, '3')), 0) << "a write replaces the current one as well";
  EXPECT_EQ(currentCounter(), 3u);
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "TWO", std::string(GetParam() ? 300 : 90, '3')}));
  EXPECT_EQ(duplicateCounter(), 3u) << "no replace takes a counter";
  EXPECT_EQ(recordCount(), 3);
  EXPECT_EQ(checkTrees(), "");
}

TEST_P(DuplicateKeys, RemovalOfTheCurrentRecordTakesThatOne) {
  for (const char* d : {"one", "two", "three"}) ASSERT_EQ(insert("A", d), 0);
  ASSERT_EQ(insert("B", "bee"), 0);
  ReadRecord r;
  ASSERT_EQ(find("B", r), 0);
  // Stepping back from "bee" meets the equal keys in reverse, so the middle one is reached from
  // behind.
  ASSERT_EQ(read(3, r), 0);
  ASSERT_EQ(r.data, "three");
  ASSERT_EQ(read(3, r), 0);
  ASSERT_EQ(r.data, "two");
  ASSERT_EQ(removeCurrent(), 0);
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "three", "bee"}));
  // Positioned by address alone (the entry must be found among equals).
  ASSERT_EQ(find("A", r), 0);
  ASSERT_EQ(read(2, r), 0);
  ASSERT_EQ(r.data, "three");
  const int32_t three = KVK_getpos(handle_);
  // Leaves the duplicates first, so that the address given to setpos is all that leads back to
  // "three".
  ASSERT_EQ(find("B", r), 0);
  ASSERT_EQ(KVK_setpos(handle_, three), 0);
  ASSERT_EQ(ext("", "THREE", 0x0002, 0, -1), 0);
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "THREE", "bee"}));
  // The address still holds after the replacement, whose data has the same length.
  ASSERT_EQ(KVK_setpos(handle_, three), 0);
  ASSERT_EQ(removeCurrent(), 0);
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "bee"}));
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(checkTrees(), "");
}

INSTANTIATE_TEST_SUITE_P(Organisations, DuplicateKeys, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DataBlocks" : "DirectRecords");
                         });

}  // namespace
}  // namespace kvtest
