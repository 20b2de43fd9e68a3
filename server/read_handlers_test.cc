// Restriction criteria and restricted reads, with the read-ahead batch.
#include "gtest/gtest.h"
#include "kvfile32/byte_order.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

using kvstest::Reply;
using kvstest::Request;

constexpr int kReadFirst = 1;  // read flags: the record at the position
constexpr int kReadNext = 2;

class ReadRequests : public kvstest::SessionFixture {
 protected:
  void SetUp() override {
    kvstest::SessionFixture::SetUp();
    const std::string path = kvstest::makeKeyedFile(dir_, "read.dat");
    handle_ = conn_->call(Request(REQ_OPEN).str(path)).l();
    ASSERT_GT(handle_, 0);
    for (int i = 1; i <= 5; ++i) {
      const std::string key = "KEY0000" + std::to_string(i);
      ASSERT_EQ(conn_->call(Request(REQ_INSERT).l(handle_).l(6).blk("data-" + std::to_string(i)).s(8).blk(key)).s(),
                0);
    }
  }
  void seek(const std::string& key) {
    ASSERT_EQ(conn_->call(Request(REQ_SEEK).l(handle_).s(1).s(8).blk(key)).s(), 0);
  }
  Request read(int size, int flags, int mode) {
    return std::move(Request(REQ_RESTRICTED_READ).l(handle_).l(size).s(flags).s(0).s(mode));
  }
  // One entry of a batch.
  struct Entry {
    int32_t result = 0;
    int32_t position = 0;
    std::string record;
    std::string key;
  };
  static std::vector<Entry> entries(const std::string& batch) {
    std::vector<Entry> out;
    size_t at = 0;
    auto next32 = [&](int32_t& v) {
      if (batch.size() - at < 4) return false;
      v = kv::getBE32s(reinterpret_cast<const uint8_t*>(batch.data()) + at);
      at += 4;
      return true;
    };
    while (at < batch.size()) {
      Entry e;
      int32_t n = 0;
      if (!next32(e.result) || !next32(e.position) || !next32(n)) break;
      e.record = batch.substr(at, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
      if (!next32(n)) break;
      e.key = batch.substr(at, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
      out.push_back(e);
    }
    EXPECT_EQ(at, batch.size());
    return out;
  }
  int32_t handle_ = 0;
};

TEST_F(ReadRequests, SingleReadThenReadAhead) {
  seek("KEY00002");
  // Right after a seek the read-ahead bit gives a single read.
  Reply single = conn_->call(read(100, kReadFirst, 4));
  EXPECT_EQ(single.l(), 0);
  const int32_t r = single.l();
  EXPECT_EQ(r, 14);  // key area and data
  EXPECT_EQ(single.l(), 100);
  EXPECT_EQ(single.blk().substr(0, 14), "KEY00002data-2");
  EXPECT_GT(single.l(), 0);
  single.blk();
  EXPECT_TRUE(single.atEnd());
  // Now three records at once.
  Reply batch = conn_->call(read(100, kReadNext, 4));
  EXPECT_EQ(batch.l(), 1);
  const int32_t total = batch.l();
  const std::string bytes = batch.blk();
  EXPECT_EQ(static_cast<int32_t>(bytes.size()), total);
  EXPECT_TRUE(batch.atEnd());
  std::vector<Entry> got = entries(bytes);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].result, 14);
    EXPECT_EQ(got[i].record, "KEY0000" + std::to_string(i + 3) + "data-" + std::to_string(i + 3));
    EXPECT_FALSE(got[i].key.empty());
  }
  // Only the end is left: total 0 and no block.
  Reply end = conn_->call(read(100, kReadNext, 4));
  EXPECT_EQ(end.l(), 1);
  EXPECT_EQ(end.l(), 0);
  EXPECT_TRUE(end.atEnd());
}

TEST_F(ReadRequests, ReadAheadEndsWithTheScanAndSendsWholeBuffersOfLongRecords) {
  seek("KEY00004");
  conn_->call(read(100, kReadFirst, 4));
  Reply batch = conn_->call(read(100, kReadNext, 4));
  EXPECT_EQ(batch.l(), 1);
  batch.l();
  std::vector<Entry> got = entries(batch.blk());
  ASSERT_EQ(got.size(), 1u);  // KEY00005, then the end
  EXPECT_EQ(got[0].record, "KEY00005data-5");

  // A buffer too small for the record: -2 and the whole buffer.
  seek("KEY00001");
  conn_->call(read(100, kReadFirst, 4));
  Reply small = conn_->call(read(5, kReadNext, 4));
  EXPECT_EQ(small.l(), 1);
  small.l();
  got = entries(small.blk());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].result, -2);
  EXPECT_EQ(got[0].record, "KEY00");
}

TEST_F(ReadRequests, LargeRecordBuffersAndReplies) {
  // 9000 bytes do not fit the fixed record area, and the replies outgrow
  // the connection's home buffer.
  seek("KEY00001");
  Reply single = conn_->call(read(9000, kReadFirst, 4));
  EXPECT_EQ(single.l(), 0);
  EXPECT_EQ(single.l(), 14);
  EXPECT_EQ(single.l(), 9000);
  const std::string record = single.blk();
  ASSERT_EQ(record.size(), 9000u);
  EXPECT_EQ(record.substr(0, 14), "KEY00001data-1");
  EXPECT_EQ(record.find_first_not_of('\0', 14), std::string::npos);
  Reply batch = conn_->call(read(9000, kReadNext, 4));
  EXPECT_EQ(batch.l(), 1);
  batch.l();
  EXPECT_EQ(entries(batch.blk()).size(), 3u);
  EXPECT_EQ(conn_->call(Request(REQ_DIRTY).s(1)).s(), 1);
}

TEST_F(ReadRequests, FailedSingleReadSendsOnlyItsResult) {
  seek("KEY00005");
  Reply last = conn_->call(read(100, kReadFirst, 0));
  EXPECT_EQ(last.l(), 0);
  EXPECT_EQ(last.l(), 14);
  Reply past = conn_->call(read(100, kReadNext, 0));
  EXPECT_EQ(past.l(), 0);
  EXPECT_EQ(past.l(), -1);
  EXPECT_TRUE(past.atEnd());
  Reply closed = conn_->call(Request(REQ_RESTRICTED_READ).l(12345).l(10).s(1).s(0).s(0));
  EXPECT_EQ(closed.l(), -1);
  EXPECT_TRUE(closed.atEnd());
}

TEST_F(ReadRequests, CriteriaAndStopKeys) {
  // PUT_RESTRICT_INFO answers 0 even for a handle that names nothing.
  EXPECT_EQ(conn_->call(Request(REQ_PUT_RESTRICT_INFO).l(777).s(0).s(0).s(0).s(0).s(1).s(0)).s(), 0);
  // Slot 0: the key area equal to KEY00003.
  EXPECT_EQ(conn_->call(Request(REQ_PUT_RESTRICT_INFO).l(handle_).s(0).s(0).s(0).s(0).s(1).s(8).blk("KEY00003"))
                .s(),
            0);
  seek("KEY00001");
  Reply r = conn_->call(read(100, kReadFirst, 2));
  EXPECT_EQ(r.l(), 0);
  EXPECT_EQ(r.l(), 14);
  r.l();
  EXPECT_EQ(r.blk().substr(0, 8), "KEY00003");

  // READ_FIRST with a criteria block of no criteria and an empty seek key:
  // the first record, which does not fit 10 bytes (-2, the buffer full).
  const uint8_t none[] = {0, 0, 0, 0, 0, 0};
  Reply first = conn_->call(Request(REQ_READ_FIRST).l(handle_).l(10).s(1).s(0).l(6).blk(none, 6));
  EXPECT_EQ(first.l(), -2);
  EXPECT_EQ(first.l(), 10);
  EXPECT_EQ(first.blk(), "KEY00001da");
  const int32_t j = first.l();
  if (j != 0) first.blk();
  EXPECT_TRUE(first.atEnd());
  // A truncated criteria block fails in the library: -1 with the fields.
  const uint8_t cut[] = {0, 5};
  Reply bad = conn_->call(Request(REQ_READ_FIRST).l(handle_).l(10).s(1).s(3).blk("KEY").l(2).blk(cut, 2));
  EXPECT_EQ(bad.l(), -1);
  EXPECT_EQ(bad.l(), 10);
  EXPECT_EQ(bad.blk().size(), 10u);
}

}  // namespace
}  // namespace kvs
