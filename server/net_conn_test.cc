// Framing and the field codec.
#include "server/net_conn.h"

#include <cstring>

#include "gtest/gtest.h"
#include "server/field_codec.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

struct ConnDeleter {
  // destroyNetConn also closes the socket, so a test must not close it as well.
  void operator()(NetConn* c) const { destroyNetConn(c); }
};
using ConnPtr = std::unique_ptr<NetConn, ConnDeleter>;

// With kInvalidSocket the buffer and codec run without a network, and destroyNetConn skips the
// close.
ConnPtr offlineConn() { return ConnPtr(createNetConn(kvp::kInvalidSocket)); }

TEST(NetConnBuffer, SizesFollowTheMessage) {
  ConnPtr conn = offlineConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->buffer, conn->homeBuffer);
  struct Step {
    uint32_t n;
    uint32_t capacity;  // afterwards
    bool home;
  };
  // The order matters: each step starts from the capacity the one before left. From 20480, asking
  // for 8193 shrinks to 12288, since 8193 + 4096 fits in 20480; asking for 16385 keeps 20480,
  // since 16385 + 4096 is 20481 and less than a whole 4096 would be freed.
  const Step steps[] = {
      {0, 4096, true},          {4096, 4096, true},       {4097, 8192, false},
      {100, 4096, true},        {5 * 4096, 5 * 4096, false}, {2 * 4096 + 1, 3 * 4096, false},
      {5 * 4096, 5 * 4096, false}, {4 * 4096 + 1, 5 * 4096, false}, {4096, 4096, true},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(ensureCapacity(*conn, s.n, false)) << s.n;
    EXPECT_EQ(conn->capacity, s.capacity) << s.n;
    EXPECT_EQ(conn->buffer == conn->homeBuffer, s.home) << s.n;
    EXPECT_EQ(conn->length, 0u);
  }
}

TEST(NetConnBuffer, GrowingReplyKeepsEarlierFields) {
  ConnPtr conn = offlineConn();
  resetReply(*conn);
  // The prefix and 3000 numbers of 4 bytes make 12004 bytes, which round up to 12288. The buffer
  // moves on the way, so the values read back below show that each move copied the earlier ones.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(putLong(*conn, i));
  EXPECT_EQ(conn->length, 4u + 12000u);
  EXPECT_EQ(conn->capacity, 12288u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(kv::getBE32s(conn->buffer + 4 + 4 * i), i);
  // Exactly 4096 bytes with the prefix stays at home.
  ConnPtr home = offlineConn();
  resetReply(*home);
  // 4 + 4092 reaches the capacity exactly, so appendBytes does call ensureCapacity, which stays
  // with the home buffer because 4096 does not count as big.
  std::vector<uint8_t> bytes(4092, 7);
  ASSERT_TRUE(appendBytes(*home, bytes.data(), 4092));
  EXPECT_EQ(home->buffer, home->homeBuffer);
}

TEST(FieldCodec, PutEncodings) {
  ConnPtr conn = offlineConn();
  resetReply(*conn);
  putShort(*conn, -1);
  putLong(*conn, -1);
  putString(*conn, "");
  putBlock(*conn, "ab", kTextBlock);
  putByte(*conn, 0x5A);
  // Strings and text blocks count their closing zero: the empty string has length 1 and "ab"
  // length 3.
  const uint8_t expected[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 3, 'a', 'b', 0, 0x5A};
  ASSERT_EQ(conn->length, 4 + sizeof expected);
  EXPECT_EQ(std::memcmp(conn->buffer + 4, expected, sizeof expected), 0);
}

// Loads a request body into an offline connection as receiveRequest would.
void load(NetConn& conn, const std::vector<uint8_t>& body) {
  ASSERT_TRUE(ensureCapacity(conn, static_cast<uint32_t>(body.size()), false));
  if (!body.empty()) std::memcpy(conn.buffer, body.data(), body.size());
  conn.length = static_cast<uint32_t>(body.size());
  conn.position = 0;
  // The cases below share one connection, so a refused one would otherwise leave its flag set for
  // the next.
  conn.badRequest = false;
}

TEST(FieldCodec, GetsStayInsideBodyAndDestination) {
  ConnPtr conn = offlineConn();
  load(*conn, {0xFF, 0xFE});
  // 0xFFFE is sign-extended to -2 and uses up the body, so the next get finds nothing, gives 0 and
  // sets the flag.
  EXPECT_EQ(getShort(*conn), -2);
  EXPECT_FALSE(conn->badRequest);
  EXPECT_EQ(getByte(*conn), 0);
  EXPECT_TRUE(conn->badRequest);

  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t capacity;
    int32_t length;  // -1: refused
  };
  // The destination must also hold a closing zero: "ab" sent without one is refused at capacity 2
  // but gives 2 at capacity 8.
  const Case cases[] = {
      {"fits", {0, 0, 0, 3, 'a', 'b', 0}, 8, 3},
      {"exactly the destination", {0, 0, 0, 3, 'a', 'b', 0}, 3, 3},
      {"longer than the destination", {0, 0, 0, 3, 'a', 'b', 0}, 2, -1},
      {"past the body", {0, 0, 0, 9, 'a', 'b', 0}, 64, -1},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFE, 'a'}, 64, -1},
      {"huge length", {0x7F, 0xFF, 0xFF, 0xFF, 'a'}, 64, -1},
      {"length cut off", {0, 0}, 64, -1},
      {"no zero filling the destination", {0, 0, 0, 2, 'a', 'b'}, 2, -1},
      {"no zero, room after it", {0, 0, 0, 2, 'a', 'b'}, 8, 2},
  };
  for (const Case& c : cases) {
    load(*conn, c.body);
    char into[80];
    // The filler makes a write at into[capacity] visible; the largest capacity, 64, stays inside
    // the 80 bytes.
    std::memset(into, 'x', sizeof into);
    const int32_t n = getString(*conn, into, c.capacity);
    EXPECT_EQ(n, c.length) << c.what;
    EXPECT_EQ(conn->badRequest, c.length < 0) << c.what;
    EXPECT_EQ(into[c.capacity], 'x') << c.what << ": written beyond the destination";
    EXPECT_LT(std::strlen(into), static_cast<size_t>(c.capacity) + 1) << c.what;
  }
}

TEST(Framing, FramesArriveWholeOrCloseTheConnection) {
  kvtest::TempDir dir;
  kvstest::useTestRegistry(dir);
  {
    // A request sent in pieces is put together; an empty body is a request
    // too (the unknown opcode 99 before admission).
    kvstest::Loopback conn;
    const std::vector<uint8_t> frame = kvstest::Request(kvs::REQ_ALLOC_ENV).frame();
    // One byte per send makes both the prefix and the body arrive in pieces.
    for (uint8_t byte : frame) ASSERT_TRUE(conn.sendBytes({byte}));
    kvstest::Reply reply;
    ASSERT_TRUE(conn.receive(reply));
    EXPECT_GT(reply.l(), 0);
    ASSERT_TRUE(conn.sendBytes({0, 0, 0, 0}));
    ASSERT_TRUE(conn.receive(reply));
    EXPECT_EQ(reply.s(), 3);
    EXPECT_TRUE(reply.atEnd());
  }
  // The last two lengths are far above the default limit of 16 MiB; 0xFFFFFFFF is compared
  // unsigned, so it is too large rather than negative.
  const std::vector<std::vector<uint8_t>> cutOff = {
      {0, 0},                     // half a prefix
      {0, 0, 0, 10, 38, 1, 2},    // body cut off
      {0x7F, 0xFF, 0xFF, 0xFF},   // a body above the limit
      {0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const auto& bytes : cutOff) {
    kvstest::Loopback conn;
    ASSERT_TRUE(conn.sendBytes(bytes));
    // Half a prefix or an announced body of 10 leaves the server waiting for more, so the client
    // must close. An excessive length is refused from the prefix alone, so there the server
    // closes. The size is tested first because getBE32 reads four bytes.
    if (bytes.size() < 4 || kv::getBE32(bytes.data()) < 100) {
      // The peer gives up: the server sees its close mid-frame.
      conn.closeClient();
    } else {
      EXPECT_TRUE(conn.serverCloses());
    }
  }
  kvstest::dropTestRegistry();
}

}  // namespace
}  // namespace kvs
