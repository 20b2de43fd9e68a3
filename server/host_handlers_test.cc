// Directory searches, file status and settings files on the server.
#include <fstream>
#include <set>

#include "gtest/gtest.h"
#include "server/wire_test_support.h"

namespace kvs {
namespace {

using kvstest::Reply;
using kvstest::Request;

// Checks directory searches, file status and settings-file lookups against real files that SetUp
// writes into the test's folder. Requests name those files in the form the server expects, through
// dir_.file, while the test writes them through dir_.hostFile. The search test also signs on a
// second connection to show that a search belongs to the connection that started it.
class HostRequests : public kvstest::SessionFixture {
 protected:
  void SetUp() override {
    kvstest::SessionFixture::SetUp();
    // The mixed case is deliberate: *.TXT has to find two.txt as well and leave three.dat out.
    // Each temporary stream closes at the end of its statement, so the contents are written before
    // any request.
    for (const char* name : {"ONE.TXT", "two.txt", "three.dat"}) std::ofstream(dir_.hostFile(name)) << "x";
    std::ofstream(dir_.hostFile("kvn.ini")) << "[Alpha]\r\nname=value one\r\nother=2\r\n[Beta]\r\nx=y\r\n";
  }
  Reply profile(const std::string& section, const std::string& key, const std::string& fallback,
                const std::string& file) {
    // The 0 fills the long between fallback and file name that the server reads and ignores.
    return conn_->call(Request(REQ_PROFILE_STRING).str(section).str(key).str(fallback).l(0).str(file));
  }
};

TEST_F(HostRequests, SearchListsMatchesAndEnds) {
  Reply first = conn_->call(Request(REQ_FIND_FIRST).str(dir_.file("*.TXT")));
  const int32_t search = first.l();
  ASSERT_NE(search, -1);
  // The first match comes with the handle itself, so it is collected before the loop asks for
  // more.
  std::set<std::string> names = {first.str()};
  for (;;) {
    Reply next = conn_->call(Request(REQ_FIND_NEXT).l(search));
    if (next.l() == 0) {
      EXPECT_TRUE(next.atEnd());
      break;
    }
    names.insert(next.str());
    ASSERT_LT(names.size(), 10u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"ONE.TXT", "two.txt"}));
  // Another connection cannot continue or close this search.
  kvstest::Loopback other;
  other.call(Request(REQ_ALLOC_ENV));
  // The second connection is fully signed on, so what it is denied below depends on who owns the
  // search.
  ASSERT_EQ(signOn("TESTER", "ACME", &other), 0x303);
  Reply foreign = other.call(Request(REQ_FIND_NEXT).l(search));
  EXPECT_EQ(foreign.l(), 0);
  // The answer 1 does not show that anything was closed: a foreign handle gets it, and so does the
  // repeated close below.
  EXPECT_EQ(other.call(Request(REQ_FIND_CLOSE).l(search)).l(), 1);
  EXPECT_EQ(conn_->call(Request(REQ_FIND_CLOSE).l(search)).l(), 1);
  EXPECT_EQ(conn_->call(Request(REQ_FIND_CLOSE).l(search)).l(), 1);
  Reply none = conn_->call(Request(REQ_FIND_FIRST).str(dir_.file("*.none")));
  EXPECT_EQ(none.l(), -1);
  EXPECT_TRUE(none.atEnd());
}

TEST_F(HostRequests, StatGivesModeBitsOrTheRuntimeError) {
  Reply folder = conn_->call(Request(REQ_STAT).str(dir_.path()));
  EXPECT_EQ(folder.l(), 0);
  const int32_t mode = folder.s();
  EXPECT_EQ(mode & 0x4000, 0x4000);
  EXPECT_EQ(mode & 0x0040, 0x0040);
  Reply file = conn_->call(Request(REQ_STAT).str(dir_.file("ONE.TXT")));
  EXPECT_EQ(file.l(), 0);
  // The mask keeps both bits, so a regular file must have 0x8000 set and 0x4000, the directory bit
  // checked above, clear.
  EXPECT_EQ(file.s() & 0xC000, 0x8000);
  Reply missing = conn_->call(Request(REQ_STAT).str(dir_.file("missing")));
  EXPECT_EQ(missing.l(), -1);
  EXPECT_TRUE(missing.atEnd());
  // 2 is ENOENT, left on the connection by the failed status request just before.
  EXPECT_EQ(conn_->call(Request(REQ_SERVER_ERRNO)).l(), 2);
}

TEST_F(HostRequests, ProfileStrings) {
  const std::string ini = dir_.file("kvn.ini");
  struct Case {
    const char* section;
    const char* key;
    const char* fallback;
    std::string file;
    std::string expected;
  };
  // Names match without regard to case, and a missing key or a missing file gives the fallback.
  // The lists contain zero bytes, so their length is given explicitly: "Alpha" and "Beta" with a
  // zero after each make 6 + 5 = 11. Without it the string would end at the first zero.
  const Case cases[] = {
      {"Alpha", "name", "d", ini, "value one"},
      {"alpha", "NAME", "d", ini, "value one"},
      {"Alpha", "missing", "fallback", ini, "fallback"},
      {"Alpha", "name", "fallback", dir_.file("missing.ini"), "fallback"},
      {"", "", "d", ini, std::string("Alpha\0Beta\0", 11)},
      {"Alpha", "", "d", ini, std::string("name\0other\0", 11)},
  };
  for (const Case& c : cases) {
    Reply r = profile(c.section, c.key, c.fallback, c.file);
    const int32_t n = r.s();
    EXPECT_EQ(n, static_cast<int32_t>(c.expected.size())) << c.section << "/" << c.key;
    if (n != 0) {
      EXPECT_EQ(r.blk(), c.expected) << c.section << "/" << c.key;
    }
    EXPECT_TRUE(r.atEnd());
  }
}

}  // namespace
}  // namespace kvs
