// The request loop: admission, unknown opcodes, refusals by the sign-on's
// rights, replies without fields of their own, malformed requests, and
// what a connection leaves behind.
#include "server/request_loop.h"

#include "gtest/gtest.h"
#include "server/sign_on.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

using kvstest::Loopback;
using kvstest::Reply;
using kvstest::Request;

// Drives the request loop over real loopback connections and checks each reply field by field.
// Reads from a reply consume its fields in order, so `atEnd` shows that nothing follows the
// expected ones. Most tests use the fixture's `conn_`, which is already admitted and signed on.
// Tests that need another state or a second peer open their own `Loopback`, which must send
// REQ_ALLOC_ENV and then sign on before file requests are carried out.
class RequestLoop : public kvstest::SessionFixture {};

TEST_F(RequestLoop, AdmissionWaitsForTheFirstEnvironment) {
  kvstest::Loopback fresh;
  const std::string path = kvstest::makeKeyedFile(dir_, "adm.dat");
  testing::internal::CaptureStderr();
  Reply refused = fresh.call(Request(REQ_OPEN).str(path));
  const std::string err = testing::internal::GetCapturedStderr();
  // The short 3 comes from the unknown-opcode branch. Before admission the opcode is replaced by
  // 99 ahead of the table lookup, so the open never reaches the rights check, whose refusal would
  // be a long -1.
  EXPECT_EQ(refused.s(), 3);
  EXPECT_TRUE(refused.atEnd());
  EXPECT_NE(err.find("Unknown KVKIO Opcode - 99\n"), std::string::npos) << err;
  ASSERT_GT(fresh.call(Request(REQ_ALLOC_ENV)).l(), 0);
  // Admitted, but not signed on: the open is refused by the rights.
  Reply unsigned_ = fresh.call(Request(REQ_OPEN).str(path));
  EXPECT_EQ(unsigned_.l(), -1);
  EXPECT_TRUE(unsigned_.atEnd());
  EXPECT_EQ(signOn("TESTER", "ACME", &fresh), 0x303);
  EXPECT_GT(fresh.call(Request(REQ_OPEN).str(path)).l(), 0);
  // Unknown opcodes after admission keep the connection.
  for (int op : {0, 4, 11, 36, 41, 43, 255}) {
    // Each unknown opcode writes a line to standard error, so the capture keeps the test output
    // readable.
    testing::internal::CaptureStderr();
    Reply r = fresh.call(Request(op).l(1));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.s(), 3) << op;
    EXPECT_TRUE(r.atEnd()) << op;
  }
}

TEST_F(RequestLoop, RequestsWithoutReplyOfTheirOwnEchoTheRequest) {
  Reply r = conn_->call(Request(REQ_FREE_ENV).l(env_));
  // The 5-byte request comes back as a 1-byte body: its fifth byte.
  ASSERT_EQ(r.body.size(), 1u);
  // The environment travels with its high byte first, so the fifth byte of the request is the low
  // byte of `env_`.
  EXPECT_EQ(r.body[0], static_cast<uint8_t>(env_));
  Reply prefix = conn_->call(Request(REQ_SET_PREFIX).str("abcdef"));
  EXPECT_EQ(prefix.body.size(), 8u);  // 12 body bytes less the first four
}

TEST_F(RequestLoop, BackToBackRequestsAreAnsweredInOrder) {
  Request both;
  both.bytes.clear();
  const std::vector<uint8_t> a = Request(REQ_DIRTY).s(1).frame();
  const std::vector<uint8_t> b = Request(REQ_BURST).s(0).frame();
  std::vector<uint8_t> frames = a;
  frames.insert(frames.end(), b.begin(), b.end());
  // Both frames go out in one send, so the second may already be waiting while the first is
  // served. The loop must take exactly one frame per round and keep the rest.
  ASSERT_TRUE(conn_->sendBytes(frames));
  Reply first, second;
  ASSERT_TRUE(conn_->receive(first));
  ASSERT_TRUE(conn_->receive(second));
  // The two requests have different answers, 1 and 0, so swapped replies would fail here.
  EXPECT_EQ(first.s(), 1);
  EXPECT_EQ(second.s(), 0);
}

// Each case stores its permission settings first, then signs on over a new connection and tries
// one open and one insert. The settings must be in place before `signOn`, which is what turns them
// into rights.
TEST_F(RequestLoop, RightsDecideWhatIsCarriedOut) {
  const std::string path = kvstest::makeKeyedFile(dir_, "rights.dat");
  struct Case {
    const char* entry;  // nullptr: no entry for the user
    bool allowUnlisted;
    // What the sign-on answers. A -1 does not settle the matter: both cases without an entry
    // answer -1, yet the one with `allowUnlisted` may open and write.
    int32_t rights;
    bool opens;
    bool writes;
  };
  // A star in the third group fills the low byte of the rights (R gives 1, RW gives 3), and one in
  // the fourth group fills the next byte (0x300). The value 0x300 is enough to open files but not
  // to write records.
  const Case cases[] = {
      {"[D][RW][*][*]", false, 0, false, false},
      {"[A][R][*][]", false, 1, true, false},
      {"[A][RW][*][]", false, 3, true, true},
      {"[A][RW][][*]", false, 0x300, true, false},
      {nullptr, false, -1, false, false},
      {nullptr, true, -1, true, true},
  };
  for (const Case& c : cases) {
    if (c.entry != nullptr) {
      kvp::regWriteString(securityKey(), "RUTH/ACME", c.entry);
    } else {
      kvp::regDeleteValue(securityKey(), "RUTH/ACME");
    }
    // The lower-case "true" also checks that the setting is compared without regard to case.
    kvp::regWriteString(serverKey(), kSettingAllowUnlisted, c.allowUnlisted ? "true" : "FALSE");
    Loopback client;
    ASSERT_GT(client.call(Request(REQ_ALLOC_ENV)).l(), 0);
    ASSERT_EQ(signOn("RUTH", "ACME", &client), c.rights) << (c.entry ? c.entry : "no entry");
    Reply open = client.call(Request(REQ_OPEN).str(path));
    const int32_t handle = open.l();
    EXPECT_TRUE(open.atEnd());
    EXPECT_EQ(handle > 0, c.opens) << c.rights;
    // Where the open succeeded but writing is not granted, the handle is valid, so the failure
    // comes from the write right. Where the open was refused, the handle sent is -1.
    Reply write = client.call(Request(REQ_INSERT).l(handle).l(4).blk("data").s(8).blk("KEY00001"));
    EXPECT_EQ(write.s() == 0, c.writes) << c.rights;
    EXPECT_TRUE(write.atEnd());
    // Errors and environments stay reachable whatever the rights.
    EXPECT_TRUE(client.call(Request(REQ_GET_ERRNO)).ok);
    if (c.writes) {
      // All cases share one file, so the record is removed again before the next case inserts the
      // same key.
      EXPECT_EQ(client.call(Request(REQ_REMOVE).l(handle).s(8).blk("KEY00001")).s(), 0);
    }
    if (handle > 0) {
      EXPECT_EQ(client.call(Request(REQ_CLOSE).l(handle)).s(), 0);
    }
  }
  // No Security key at all: as an unlisted user.
  kvp::regDeleteKey(securityKey());
  kvp::regWriteString(serverKey(), kSettingAllowUnlisted, "FALSE");
  Loopback client;
  ASSERT_GT(client.call(Request(REQ_ALLOC_ENV)).l(), 0);
  EXPECT_EQ(signOn("RUTH", "ACME", &client), -1);
  EXPECT_EQ(client.call(Request(REQ_OPEN).str(path)).l(), -1);
  EXPECT_EQ(client.call(Request(REQ_STAT).str(dir_.path())).l(), -1);
}

TEST_F(RequestLoop, MalformedRequestsGetTheirFailureReply) {
  const std::string path = kvstest::makeKeyedFile(dir_, "bad.dat");
  const int32_t handle = conn_->call(Request(REQ_OPEN).str(path)).l();
  ASSERT_GT(handle, 0);
  struct Case {
    const char* what;
    Request request;
    // Width of the first reply field. It must agree with the opcode's Reply entry in the table, or
    // the value and the `atEnd` check both go wrong.
    bool longReply;
  };
  // The handle is valid, so each file request fails because of its other fields. Several sit just
  // past a limit: a seek key of 245 bytes against 244, a stop key of 241 against 240, criteria of
  // 301 bytes against an announced 300.
  const Case cases[] = {
      {"open without its path", Request(REQ_OPEN), true},
      {"open path longer than 256", Request(REQ_OPEN).str(std::string(300, 'a')), true},
      {"close cut short", Request(REQ_CLOSE).s(1), false},
      {"seek key longer than 244", Request(REQ_SEEK).l(handle).s(1).s(1).blk(std::string(245, 'k')), false},
      {"seek key past the body", Request(REQ_SEEK).l(handle).s(1).s(1).l(50).b(1), false},
      {"get key of 300 bytes", Request(REQ_GET_KEY).l(handle).s(300).s(0), false},
      {"insert record over its size", Request(REQ_INSERT).l(handle).l(2).blk("toolong").s(8).blk("KEY00001"), false},
      {"insert negative size", Request(REQ_INSERT).l(handle).l(-5).blk("x").s(0), false},
      {"insert key of 245", Request(REQ_INSERT).l(handle).l(1).blk("x").s(245).blk(std::string(245, 'k')), false},
      {"read with a negative size", Request(REQ_RESTRICTED_READ).l(handle).l(-1).s(1).s(0).s(0), true},
      {"read with a huge size", Request(REQ_RESTRICTED_READ).l(handle).l(0x7FFFFFFF).s(1).s(0).s(0), true},
      {"stop key over 240", Request(REQ_RESTRICTED_READ).l(handle).l(10).s(1).s(10).s(0).blk(std::string(241, 'k')),
       true},
      {"criteria over their size",
       Request(REQ_READ_FIRST).l(handle).l(10).s(1).s(0).l(300).blk(std::string(301, 'c')), true},
      {"sign-on cut off", Request(REQ_SIGN_ON).str("TESTER"), false},
  };
  for (const Case& c : cases) {
    Reply r = conn_->call(c.request);
    // The cut-off sign-on answers 0, meaning no rights, instead of -1. It has to stay the last
    // case: after it, file requests on this connection are refused with -1 by the rights, which
    // would hide whether their own checks work.
    EXPECT_EQ(c.longReply ? r.l() : r.s(), c.what == std::string("sign-on cut off") ? 0 : -1) << c.what;
    EXPECT_TRUE(r.atEnd()) << c.what;
  }
  // The cut-off sign-on took the rights away; a good one brings them back.
  EXPECT_EQ(conn_->call(Request(REQ_GET_POS).l(handle)).l(), -1);
  ASSERT_EQ(signOn("TESTER", "ACME"), 0x303);
  // Nothing was written by the refused inserts.
  EXPECT_EQ(conn_->call(Request(REQ_SEEK).l(handle).s(1).s(8).blk("KEY00001")).s(), -1);
  // Garbage after a good request is ignored; the reply is the request's.
  EXPECT_EQ(conn_->call(Request(REQ_DIRTY).s(0).l(12345).l(99)).s(), 0);
}

TEST_F(RequestLoop, HandlesOfOtherConnectionsNameNothing) {
  const std::string path = kvstest::makeKeyedFile(dir_, "own.dat");
  const int32_t mine = conn_->call(Request(REQ_OPEN).str(path)).l();
  ASSERT_GT(mine, 0);
  ASSERT_EQ(conn_->call(Request(REQ_INSERT).l(mine).l(4).blk("data").s(8).blk("KEY00001")).s(), 0);
  Loopback other;
  const int32_t otherEnv = other.call(Request(REQ_ALLOC_ENV)).l();
  // Signed on with full rights, so the failures below come from the ownership of the handle and
  // not from a refusal.
  ASSERT_EQ(signOn("TESTER", "ACME", &other), 0x303);
  EXPECT_EQ(other.call(Request(REQ_FILE_INFO).l(mine)).s(), -1);
  EXPECT_EQ(other.call(Request(REQ_REMOVE).l(mine).s(8).blk("KEY00001")).s(), -1);
  EXPECT_EQ(other.call(Request(REQ_GET_ERRNO)).l(), 2);
  EXPECT_EQ(other.call(Request(REQ_CLOSE).l(mine)).s(), -1);
  EXPECT_EQ(other.call(Request(REQ_OPEN_EXT).l(env_).str(path).l(0).l(0)).l(), -1);
  EXPECT_EQ(other.call(Request(REQ_SET_ENV_MODE).l(env_).l(2).l(1)).s(), -1);
  // This request has no failure reply of its own, so its result is not looked at here. The later
  // open through `env_` shows that the environment survived.
  other.call(Request(REQ_FREE_ENV).l(env_));
  // All of it left this connection's file and environment alone.
  EXPECT_EQ(conn_->call(Request(REQ_SEEK).l(mine).s(1).s(8).blk("KEY00001")).s(), 0);
  EXPECT_GT(conn_->call(Request(REQ_OPEN_EXT).l(env_).str(path).l(0).l(0)).l(), 0);
  // The same check in the other direction, while `other` is still connected and its environment
  // exists.
  EXPECT_EQ(conn_->call(Request(REQ_SET_ENV_MODE).l(otherEnv).l(2).l(1)).s(), -1);
}

TEST_F(RequestLoop, SettingsBoundIdleTimeAndRequestSize) {
  // Both settings are read once when a connection starts, so they must be written before the
  // `Loopback` objects below. One is stored as text and one as a DWORD, which covers both number
  // formats.
  ASSERT_EQ(kvp::regWriteString(serverKey(), kSettingIdleTimeout, "1"), kvp::RegError::None);
  ASSERT_EQ(kvp::regWriteDword(serverKey(), kSettingMaxRequest, 8192), kvp::RegError::None);
  {
    Loopback idle;  // says nothing: closed after a second
    EXPECT_TRUE(idle.serverCloses());
  }
  {
    Loopback big;
    Request largest(REQ_DIRTY);
    // One opcode byte and 8191 zeros make a body of exactly 8192 bytes, the largest allowed.
    largest.raw(std::vector<uint8_t>(8191, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(big.call(largest).s(), 3);  // received whole (and refused before admission)
    testing::internal::GetCapturedStderr();
    // 0x2001 is 8193, one byte over the limit. Only the length is sent, so the server must give up
    // on the announcement alone.
    ASSERT_TRUE(big.sendBytes({0, 0, 0x20, 0x01}));  // 8193 announced
    EXPECT_TRUE(big.serverCloses());
  }
}

TEST_F(RequestLoop, AConnectionsEndReleasesWhatItHeld) {
  const std::string path = kvstest::makeKeyedFile(dir_, "left.dat");
  const std::string locked = dir_.file("locked.dat");
  kvstest::makeKeyedFile(dir_, "locked.dat");
  const int32_t mine = conn_->call(Request(REQ_OPEN).str(locked)).l();
  // Lock mode 5: locks on request only, and a busy record fails at once.
  ASSERT_NE(conn_->call(Request(REQ_CHECK_LOCK).l(5)).s(), -1);
  ASSERT_EQ(conn_->call(Request(REQ_INSERT).l(mine).l(4).blk("data").s(8).blk("KEY00001")).s(), 0);
  // Seeks to the record and reads it with a lock. The reply's first long only tells a single read
  // from a batch; the second is the result, 12 for the 8 key bytes plus 4 data bytes, or -1 when
  // the record is locked elsewhere.
  auto lockedRead = [&](Loopback& on, int32_t handle) {
    EXPECT_EQ(on.call(Request(REQ_SEEK).l(handle).s(1).s(8).blk("KEY00001")).s(), 0);
    Reply r = on.call(Request(REQ_RESTRICTED_READ).l(handle).l(100).s(0x1001).s(0).s(0));
    r.l();
    return r.l();
  };
  {
    Loopback leaver;
    ASSERT_GT(leaver.call(Request(REQ_ALLOC_ENV)).l(), 0);
    ASSERT_EQ(signOn("TESTER", "ACME", &leaver), 0x303);
    // One file opened exclusively, a record of another locked and kept.
    const int32_t h = leaver.call(Request(REQ_OPEN_EX).str(path).l(0).l(0x0400)).l();
    ASSERT_GT(h, 0);
    // Even the same connection cannot open the file a second time, which proves that the exclusive
    // open took effect.
    ASSERT_EQ(leaver.call(Request(REQ_OPEN).str(path)).l(), -1);
    const int32_t l = leaver.call(Request(REQ_OPEN).str(locked)).l();
    ASSERT_EQ(lockedRead(leaver, l), 12);
    EXPECT_EQ(lockedRead(*conn_, mine), -1);
    EXPECT_EQ(conn_->call(Request(REQ_GET_ERRNO)).l(), 23);
    // The leaver sends no close request, so the file and the lock can only be freed by the
    // clean-up that follows the loop in `handleClientRequests`.
    leaver.closeClient();
  }
  // Gone with the connection: the file opens exclusively, the record locks.
  EXPECT_GT(conn_->call(Request(REQ_OPEN_EX).str(path).l(0).l(0x0400)).l(), 0);
  EXPECT_EQ(lockedRead(*conn_, mine), 12);
}

}  // namespace
}  // namespace kvs
