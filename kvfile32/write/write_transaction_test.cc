// Writes and removals inside transactions: a rollback brings every
// organisation back to its state at begin, also files whose record slots
// are written to the file at once; a commit keeps everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/environment.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

class WriteTransaction : public WriteTest, public ::testing::WithParamInterface<Organisation> {
 protected:
  void SetUp() override {
    create(alternateLayout(GetParam().dataBlocks, true));
    // alternateLayout needs a data part for key 1; a key-only file gets key 0 alone.
    if (GetParam().maxRecordLength == 0) {
      TearDown();
      create(writeLayout(false, 8, 0));
    }
  }
  std::string data(const std::string& d) const { return GetParam().maxRecordLength == 0 ? "" : d; }

  std::vector<std::string> keys() {
    std::vector<std::string> all;
    for (const ReadRecord& r : scan()) all.push_back(r.key.substr(0, r.key.find('\0')) + "=" + r.data);
    return all;
  }

  // The file's bytes up to `length`, without the change counter, which a
  // rollback moves on rather than back.
  std::vector<uint8_t> withoutCounter(size_t length) {
    std::vector<uint8_t> bytes = fileBytes(path_, 0, static_cast<uint32_t>(length));
    for (int i = 36; i < 40 && i < static_cast<int>(bytes.size()); ++i) bytes[static_cast<size_t>(i)] = 0;
    return bytes;
  }
};

TEST_P(WriteTransaction, RollbackRestoresTheFileAsItWasAtBegin) {
  ASSERT_EQ(insert("A", data("apple,1")), 0);
  ASSERT_EQ(insert("B", data("bean,2")), 0);
  ASSERT_EQ(insert("C", data("corn,3")), 0);
  ASSERT_EQ(remove("C"), 0);  // a deleted slot at the head of the chain
  const std::vector<std::string> before = keys();
  const size_t length = fileBytes(path_).size();
  const std::vector<uint8_t> image = withoutCounter(length);

  ASSERT_EQ(KVK_BeginTX(env_), 0);
  ASSERT_EQ(insert("D", data("date,4")), 0);
  ASSERT_EQ(insert("E", data(std::string(90, 'e'))), 0);
  ASSERT_EQ(write("A", data("avocado,5")), 0);
  ASSERT_EQ(remove("B"), 0);
  ASSERT_EQ(KVK_RollbackTX(env_), 0);

  EXPECT_EQ(withoutCounter(length), image) << "every byte the transaction wrote is back";
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(checkTrees(), "");
  reopen();
  EXPECT_EQ(keys(), before);
  // The file goes on as if the transaction never was.
  ASSERT_EQ(insert("F", data("fig,6")), 0);
  ASSERT_EQ(insert("G", data("grape,7")), 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"A=" + data("apple,1"), "B=" + data("bean,2"),
                                              "F=" + data("fig,6"), "G=" + data("grape,7")}));
  EXPECT_EQ(checkTrees(), "");
  EXPECT_EQ(checkStructure(), "");
}

TEST_P(WriteTransaction, CommitKeepsEveryChange) {
  ASSERT_EQ(insert("A", data("apple,1")), 0);
  ASSERT_EQ(insert("B", data("bean,2")), 0);
  ASSERT_EQ(KVK_BeginTX(env_), 0);
  ASSERT_EQ(insert("C", data("corn,3")), 0);
  ASSERT_EQ(update("A", data("avocado,1")), 0);
  ASSERT_EQ(remove("B"), 0);
  ASSERT_EQ(KVK_CommitTX(env_), 0);
  reopen();
  EXPECT_EQ(keys(), (std::vector<std::string>{"A=" + data("avocado,1"), "C=" + data("corn,3")}));
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(checkTrees(), "");
}

TEST_P(WriteTransaction, FailedWriteInsideATransactionRollsBackCleanly) {
  ASSERT_EQ(insert("A", data("apple,1")), 0);
  const std::vector<std::string> before = keys();
  ASSERT_EQ(KVK_BeginTX(env_), 0);
  EXPECT_EQ(insert("A", data("again,1")), 26);
  ASSERT_EQ(insert("B", data("bean,2")), 0);
  ASSERT_EQ(KVK_RollbackTX(env_), 0);
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(checkTrees(), "");
}

INSTANTIATE_TEST_SUITE_P(Organisations, WriteTransaction, ::testing::ValuesIn(organisations(false)),
                         organisationName);

class KeptLocksInTransactions : public WriteTest {
 protected:
  bool kept(int32_t address) {
    bool held = false;
    EXPECT_EQ(run([&](OpenFile& f) { held = kv::isLockHeld(f, address); }), 0);
    return held;
  }
  uint32_t generation() {
    uint32_t value = 0;
    EXPECT_EQ(run([&](OpenFile& f) { value = f.env->envGeneration.load(); }), 0);
    return value;
  }
};

// Inside a transaction a write keeps its record's lock only when its mode
// asks for it; the transaction's end releases what was kept.
TEST_F(KeptLocksInTransactions, OnlyWritesThatAskKeepTheirLockUntilTheEnd) {
  create(writeLayout(true));
  ASSERT_EQ(insert("A", "a"), 0);
  const int32_t a = KVK_getpos(handle_);
  ASSERT_EQ(insert("B", "b"), 0);
  const int32_t b = KVK_getpos(handle_);

  ASSERT_EQ(KVK_BeginTX(env_), 0);
  ASSERT_EQ(ext("A", "A!", 0x0002 | 0x1000), 0);
  ASSERT_EQ(ext("B", "B!", 0x0002), 0);
  EXPECT_TRUE(kept(a));
  EXPECT_FALSE(kept(b));
  ASSERT_EQ(KVK_CommitTX(env_), 0);
  EXPECT_FALSE(kept(a));
  EXPECT_EQ(dataOf("A"), "A!");
  EXPECT_EQ(dataOf("B"), "B!");
}

// Every write of a transaction counts as a kept lock for the environment's
// other files, whose unlocked checks in burst mode must look at their
// headers again; inserts, moves and rewrites alike.
TEST_F(KeptLocksInTransactions, EveryWriteInATransactionAdvancesTheGeneration) {
  create(writeLayout(true));
  ASSERT_EQ(insert("A", "a"), 0);
  ASSERT_EQ(KVK_BeginTX(env_), 0);
  for (const char* key : {"B", "C", "A"}) {
    SCOPED_TRACE(key);
    const uint32_t before = generation();
    ASSERT_EQ(ext(key, std::string(key) + "!", 0x0003), 0);
    EXPECT_GT(generation(), before);
  }
  ASSERT_EQ(KVK_CommitTX(env_), 0);
  EXPECT_EQ(dataOf("B"), "B!");
}

}  // namespace
}  // namespace kvtest
