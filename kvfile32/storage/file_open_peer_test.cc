// Opens against a real second process (open_peer_main.cc).
#include <gtest/gtest.h>

#include <string>

#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/open_test_support.h"
#include "testing/peer_process.h"

namespace kvtest {
namespace {

// open_peer holds the file open until released. Its status is "1" when it
// opened the file, "0 N" with the error number when it could not.

TEST_F(OpenFixture, ExclusiveOpenInAnotherProcessRefusesThisOne) {
  const std::string path = makeKeyed("shared.dat");
  {
    PeerProcess peer(dir_, "open_peer", {path, std::to_string(kv::kOpenExclusive)});
    ASSERT_EQ(peer.status(), "1");
    EXPECT_EQ(open(path), -1);
    EXPECT_EQ(KVK_geterrno(), 1);
    EXPECT_EQ(peer.release(), 0);
  }
  // Once the peer has closed it, the file opens again.
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  EXPECT_EQ(KVK_close(h), 0);
}

TEST_F(OpenFixture, ExclusiveOpenHereRefusesAnotherProcess) {
  const std::string path = makeKeyed("mine.dat");
  const int32_t h = open(path, kv::kOpenExclusive);
  ASSERT_GT(h, 0);
  {
    PeerProcess peer(dir_, "open_peer", {path, "0"});
    EXPECT_EQ(peer.status(), "0 1");
    EXPECT_EQ(peer.release(), 0);
  }
  ASSERT_EQ(KVK_close(h), 0);
  // A shared open by the peer refuses an exclusive one here.
  PeerProcess peer(dir_, "open_peer", {path, "0"});
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(open(path, kv::kOpenExclusive), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  EXPECT_EQ(peer.release(), 0);
}

}  // namespace
}  // namespace kvtest
