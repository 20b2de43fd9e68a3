// Opens against a real second process (open_peer_main.cc).
#include <gtest/gtest.h>

#include <string>

#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/open_test_support.h"
#include "platform/lock_holder.h"
#include "platform/process.h"

namespace kvtest {
namespace {

// One run of open_peer on a file, holding it open until released.
class OpenPeer {
 public:
  OpenPeer(const TempDir& dir, const std::string& file, int32_t flags) {
    static int runs = 0;
    const std::string tag = std::to_string(++runs);
    ready_ = dir.file("peer-ready" + tag);
    release_ = dir.file("peer-release" + tag);
    process_ = kvp::startProcess(helperProgram("open_peer"), {file, std::to_string(flags), ready_, release_});
    if (process_.handle != 0) status_ = waitForMarker(ready_);
  }
  ~OpenPeer() { release(); }
  OpenPeer(const OpenPeer&) = delete;
  OpenPeer& operator=(const OpenPeer&) = delete;

  // "1" when the peer opened the file, "0 N" with its error number.
  const std::string& status() const { return status_; }

  int release() {
    if (process_.handle == 0) return -1;
    kvp::OpenResult marker = kvp::createFileExclusive(release_, kvp::Share::DenyNone);
    if (marker.fd != 0) kvp::closeFile(marker.fd);
    const int status = kvp::waitProcess(process_);
    process_.handle = 0;
    return status;
  }

 private:
  kvp::Process process_;
  std::string ready_;
  std::string release_;
  std::string status_;
};

TEST_F(OpenFixture, ExclusiveOpenInAnotherProcessRefusesThisOne) {
  const std::string path = makeKeyed("shared.dat");
  {
    OpenPeer peer(dir_, path, kv::kOpenExclusive);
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
    OpenPeer peer(dir_, path, 0);
    EXPECT_EQ(peer.status(), "0 1");
    EXPECT_EQ(peer.release(), 0);
  }
  ASSERT_EQ(KVK_close(h), 0);
  // A shared open by the peer refuses an exclusive one here.
  OpenPeer peer(dir_, path, 0);
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(open(path, kv::kOpenExclusive), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  EXPECT_EQ(peer.release(), 0);
}

}  // namespace
}  // namespace kvtest
