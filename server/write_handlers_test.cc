// Record writes and removal.
#include "gtest/gtest.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

using kvstest::Reply;
using kvstest::Request;

// SetUp runs the base fixture first, since dir_ and conn_ come from it, then makes a keyed file
// and opens it over the connection. The helpers below send handle_, so a failed open ends the test
// there.
class WriteRequests : public kvstest::SessionFixture {
 protected:
  void SetUp() override {
    kvstest::SessionFixture::SetUp();
    handle_ = conn_->call(Request(REQ_OPEN).str(kvstest::makeKeyedFile(dir_, "write.dat"))).l();
    ASSERT_GT(handle_, 0);
  }
  // The request follows the order in which writeRecord() reads it: handle, record size, record
  // block, key length, key block. An empty key sends length 0 and no block, because the handler
  // reads none for 0.
  int32_t write(int op, const std::string& record, const std::string& key) {
    Request r(op);
    r.l(handle_).l(static_cast<int32_t>(record.size())).blk(record).s(static_cast<int>(key.size()));
    if (!key.empty()) r.blk(key);
    return conn_->call(r).s();
  }
  // Seeks the key, then reads the current record and trims the block to the length in the reply's
  // second long. The seek announces 8 key bytes, so keys must have exactly that length.
  std::string readAt(const std::string& key) {
    if (conn_->call(Request(REQ_SEEK).l(handle_).s(1).s(8).blk(key)).s() != 0) return "<none>";
    Reply r = conn_->call(Request(REQ_RESTRICTED_READ).l(handle_).l(100).s(1).s(0).s(0));
    r.l();
    const int32_t n = r.l();
    r.l();
    return r.blk().substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  }
  int32_t handle_ = 0;
};

TEST_F(WriteRequests, InsertUpdateWriteRemove) {
  EXPECT_EQ(write(REQ_INSERT, "first", "KEY00001"), 0);
  EXPECT_EQ(write(REQ_INSERT, "again", "KEY00001"), -1);  // duplicate key
  EXPECT_EQ(conn_->call(Request(REQ_GET_ERRNO)).l(), 26);
  EXPECT_EQ(write(REQ_UPDATE, "second", "KEY00001"), 0);
  EXPECT_EQ(readAt("KEY00001"), "KEY00001second");
  EXPECT_EQ(write(REQ_UPDATE, "none", "KEY00009"), -1);
  EXPECT_EQ(write(REQ_WRITE, "third", "KEY00001"), 0);
  EXPECT_EQ(write(REQ_WRITE, "fresh", "KEY00002"), 0);
  EXPECT_EQ(readAt("KEY00002"), "KEY00002fresh");
  // A write without a key passes key length 0: an empty key area.
  EXPECT_EQ(write(REQ_WRITE, "nokey", ""), 0);
  EXPECT_EQ(conn_->call(Request(REQ_REMOVE).l(handle_).s(8).blk("KEY00002")).s(), 0);
  EXPECT_EQ(readAt("KEY00002"), "<none>");
  EXPECT_EQ(conn_->call(Request(REQ_REMOVE).l(handle_).s(8).blk("KEY00002")).s(), -1);
}

TEST_F(WriteRequests, ExtendedWrite) {
  // Mode 1 (may add) with a key.
  EXPECT_EQ(conn_->call(Request(REQ_EXT_WRITE).l(handle_).l(5).blk("hello").s(8).blk("KEY00007").s(1).l(0)).s(), 0);
  EXPECT_EQ(readAt("KEY00007"), "KEY00007hello");
  // Without a key (-1: the current record), replacing it.
  EXPECT_EQ(conn_->call(Request(REQ_EXT_WRITE).l(handle_).l(5).blk("HELLO").s(0).s(2).l(0)).s(), 0);
  EXPECT_EQ(readAt("KEY00007"), "KEY00007HELLO");
  // Into the data from byte 8 on; the data grows.
  EXPECT_EQ(conn_->call(Request(REQ_EXT_WRITE).l(handle_).l(2).blk("xy").s(0).s(2).l(8)).s(), 0)
      << conn_->call(Request(REQ_GET_ERRNO)).l();
  // The length is given because the value holds zero bytes: 8 key bytes, 5 of HELLO, 3 zeros up to
  // data offset 8 and the 2 new bytes make 18.
  EXPECT_EQ(readAt("KEY00007"), std::string("KEY00007HELLO\0\0\0xy", 18));
}

}  // namespace
}  // namespace kvs
