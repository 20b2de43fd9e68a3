// Environments, opening, describing and positioning files, modes and error
// numbers, over a loopback connection.
#include "gtest/gtest.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

using kvstest::Reply;
using kvstest::Request;

// Sends open, describe, position and mode requests to the server over a loopback session and
// checks the replies field by field. Before a test, SetUp creates a keyed file, opens it through
// the server and inserts the records KEY00001 to KEY00003; handle_ then names that open file.
// Reply fields carry no names, so they must be read in wire order and with the right width. Where
// a test ends its reads with atEnd(), it also proves that nothing follows the last expected field.
class FileRequests : public kvstest::SessionFixture {
 protected:
  void SetUp() override {
    kvstest::SessionFixture::SetUp();
    path_ = kvstest::makeKeyedFile(dir_, "file.dat");
    handle_ = conn_->call(Request(REQ_OPEN).str(path_)).l();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a handle
    // that was not opened.
    ASSERT_GT(handle_, 0);
    for (const char* key : {"KEY00001", "KEY00002", "KEY00003"}) {
      // The lengths must match the blocks: key + 7 leaves the last digit, so KEY00001 stores
      // "data-1", which is 6 bytes, under a key of 8.
      ASSERT_EQ(conn_->call(Request(REQ_INSERT).l(handle_).l(6).blk("data-" + std::string(key + 7)).s(8).blk(key)).s(),
                0);
    }
  }
  // Gives the reply's status: 0 when the key is found, -1 for an absent one such as KEY00009. An
  // empty key sends length 0 and no block after it.
  int32_t seek(const std::string& key) {
    Request r(REQ_SEEK);
    r.l(handle_).s(1).s(static_cast<int>(key.size()));
    if (!key.empty()) r.blk(key);
    return conn_->call(r).s();
  }
  std::string path_;
  int32_t handle_ = 0;
};

TEST_F(FileRequests, OpenFamilyAndClose) {
  struct Case {
    const char* what;
    Request request;
    bool opens;
  };
  // The password length decides whether a text stands before the flags: length 3 is followed by
  // "abc" and then the flags. The ext form puts an environment handle ahead of the path.
  const Case cases[] = {
      {"open ex, no password", Request(REQ_OPEN_EX).str(path_).l(0).l(0x0200), true},
      // Lengths 0 and 64 read no password: the next field is the flags.
      {"open ex, length 64", Request(REQ_OPEN_EX).str(path_).l(64).l(0x0200), true},
      {"open ex, password given", Request(REQ_OPEN_EX).str(path_).l(3).str("abc").l(0), true},
      {"open ext, own environment", Request(REQ_OPEN_EXT).l(env_).str(path_).l(0).l(0), true},
      {"open ext, current environment", Request(REQ_OPEN_EXT).l(0).str(path_).l(0).l(0), true},
      {"missing file", Request(REQ_OPEN).str(dir_.file("none.dat")), false},
  };
  for (const Case& c : cases) {
    Reply r = conn_->call(c.request);
    const int32_t h = r.l();
    // Success and failure have the same shape, a single long, so the end is checked before the
    // value.
    EXPECT_TRUE(r.atEnd()) << c.what;
    EXPECT_EQ(h > 0, c.opens) << c.what;
    if (h > 0) {
      EXPECT_EQ(conn_->call(Request(REQ_CLOSE).l(h)).s(), 0) << c.what;
    }
  }
  // The failed open's error number, then the same through SERVER_ERRNO.
  ASSERT_EQ(conn_->call(Request(REQ_OPEN).str(dir_.file("none.dat"))).l(), -1);
  EXPECT_EQ(conn_->call(Request(REQ_GET_ERRNO)).l(), 33);
  EXPECT_EQ(conn_->call(Request(REQ_SERVER_ERRNO)).l(), 33);
  // A closed handle names nothing.
  ASSERT_EQ(conn_->call(Request(REQ_CLOSE).l(handle_)).s(), 0);
  EXPECT_EQ(conn_->call(Request(REQ_CLOSE).l(handle_)).s(), -1);
  // For a handle that names nothing the reply is the status alone, so a client must test the
  // status before it reads any further field.
  Reply info = conn_->call(Request(REQ_FILE_INFO).l(handle_));
  EXPECT_EQ(info.s(), -1);
  EXPECT_TRUE(info.atEnd());
}

TEST_F(FileRequests, FileInfoDescribesTheOpenFile) {
  // Puts the file on KEY00002, which the position key checked further down has to contain.
  ASSERT_EQ(seek("KEY00002"), 0);
  Reply r = conn_->call(Request(REQ_FILE_INFO).l(handle_));
  EXPECT_EQ(r.s(), 0);
  EXPECT_EQ(r.blk().size(), 4u);
  EXPECT_EQ(r.l(), handle_);
  // Reads without a check still matter: they move past a field so that the next check meets its
  // own.
  r.l();                   // fd
  EXPECT_EQ(r.l(), 3);     // recordCount
  EXPECT_EQ(r.l(), 1024);  // blockSize
  r.l();                   // currentKey
  r.l();                   // dataLength
  EXPECT_EQ(r.l(), 200);   // maxRecordLength
  r.l();                   // recordBufSize
  EXPECT_EQ(r.l(), 8);     // keyLength
  // Kept because the position key arrives as a block of this full buffer size, not of the key's 8
  // bytes. That is also why the key is searched for in the block and not compared with it.
  const int32_t keyBufSize = r.l();
  r.l();  // lastKey
  const std::string positionKey = r.blk();
  EXPECT_EQ(static_cast<int32_t>(positionKey.size()), keyBufSize);
  EXPECT_NE(positionKey.find("KEY00002"), std::string::npos);
  EXPECT_EQ(r.b(), 8);  // keyLen of key 0
  // Takes the other 15 of the 16 key length bytes; key 0 was checked just before.
  for (int k = 1; k < 16; ++k) r.b();
  EXPECT_EQ(r.blk().size(), 16u);
  for (int k = 0; k < 16; ++k) r.l();
  // The counts belong to the reply's layout: 192 single bytes, then 96 shorts. One read too few,
  // or of the wrong width, would shift the checks of viewObject, view and the end of the reply.
  for (int s = 0; s < 96 * 2; ++s) r.b();
  for (int s = 0; s < 96; ++s) r.s();
  r.l();
  r.l();
  r.l();
  r.b();
  r.b();
  r.l();
  r.l();
  EXPECT_EQ(r.l(), 0);  // viewObject
  EXPECT_EQ(r.s(), 0);  // view
  EXPECT_TRUE(r.atEnd());
}

TEST_F(FileRequests, PositionsKeysAndDictionary) {
  EXPECT_EQ(seek("KEY00002"), 0);
  // Taken while the file stands on KEY00002. After the failed seek below, setting this position
  // again must bring that key back for the loop that follows.
  const int32_t position = conn_->call(Request(REQ_GET_POS).l(handle_)).l();
  EXPECT_NE(position, -1);
  EXPECT_EQ(seek("KEY00009"), -1);
  EXPECT_EQ(conn_->call(Request(REQ_SET_POS).l(handle_).l(position)).s(), 0);
  struct KeyCase {
    int size;
    bool sent;
  };
  // 241 and 242 are the two sides of a limit. Up to 241 the key follows its count; from 242 on the
  // count is still positive but no block is sent, so the client must not wait for one.
  for (const KeyCase& c : {KeyCase{20, true}, KeyCase{241, true}, KeyCase{242, false}, KeyCase{244, false}}) {
    Reply k = conn_->call(Request(REQ_GET_KEY).l(handle_).s(c.size).s(-1));
    const int32_t n = k.s();
    EXPECT_GT(n, 0) << c.size;
    if (c.sent) {
      // Only the first 8 bytes are compared, as the block may be longer than the key.
      EXPECT_EQ(k.blk().substr(0, 8), "KEY00002") << c.size;
    }
    EXPECT_TRUE(k.atEnd()) << c.size;
  }
  // A dictionary request of 0 bytes; the file has no dictionary.
  Reply d = conn_->call(Request(REQ_DICT).l(handle_).s(0).s(0));
  EXPECT_EQ(d.s(), 0);
  // Unlike the key reply above, this one carries its block even when it is empty, and the status
  // comes after it.
  EXPECT_EQ(d.blk(), "");
  EXPECT_EQ(d.s(), -1);
  EXPECT_TRUE(d.atEnd());
  Reply d2 = conn_->call(Request(REQ_DICT).l(handle_).s(0).s(100));
  EXPECT_EQ(d2.s(), 100);
  // The block has the full requested length although the status that follows is -1.
  EXPECT_EQ(d2.blk().size(), 100u);
  EXPECT_EQ(d2.s(), -1);
  // A buffer the server does not have is not used: no bytes and -1.
  for (int size : {5000, -1}) {
    Reply d3 = conn_->call(Request(REQ_DICT).l(handle_).s(0).s(size));
    EXPECT_EQ(d3.s(), 0);
    EXPECT_EQ(d3.blk(), "");
    EXPECT_EQ(d3.s(), -1);
    EXPECT_TRUE(d3.atEnd());
  }
}

TEST_F(FileRequests, ModesAndSettings) {
  EXPECT_EQ(conn_->call(Request(REQ_DIRTY).s(1)).s(), 1);
  EXPECT_EQ(conn_->call(Request(REQ_BURST).s(0)).s(), 0);
  EXPECT_NE(conn_->call(Request(REQ_CHECK_LOCK).l(1)).s(), -1);
  // Selector 2 (dirty reads) carries a long, selector 7 (prefix) a text.
  EXPECT_EQ(conn_->call(Request(REQ_SET_ENV_MODE).l(env_).l(2).l(0)).s(), 1);
  EXPECT_NE(conn_->call(Request(REQ_SET_ENV_MODE).l(env_).l(7).str("")).s(), -1);
  // The library's path settings answer with the request's own bytes.
  Reply wdir = conn_->call(Request(REQ_SET_WDIR).str(dir_.path()));
  // This request gets no reply of its own and its bytes come back: the opcode byte, the path and
  // one more byte for the text field. A path of 10 characters gives 12.
  EXPECT_EQ(wdir.body.size(), dir_.path().size() + 2);
}

}  // namespace
}  // namespace kvs
