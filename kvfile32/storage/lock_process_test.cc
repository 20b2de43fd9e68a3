// The header lock, record locks and the change counter against a real second
// process (lock_peer_main.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using kvtest::TestFile;

// One run of lock_peer. For the holding commands the peer holds on until
// release().
class Peer {
 public:
  Peer(const kvtest::TempDir& dir, std::vector<std::string> args) {
    static int runs = 0;
    const std::string tag = std::to_string(++runs);
    ready_ = dir.file("ready" + tag);
    release_ = dir.file("release" + tag);
    args.push_back(ready_);
    if (args[0] != "write") args.push_back(release_);
    process_ = kvp::startProcess(kvtest::helperProgram("lock_peer"), args);
    if (process_.handle != 0) status_ = kvtest::waitForMarkerText(ready_);
  }
  ~Peer() { release(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& status() const { return status_; }

  // Lets the peer go on and returns its exit status (-1 once it has ended).
  int release() {
    if (process_.handle == 0) return -1;
    kvtest::writeMarker(release_, "1");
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

template <typename Body>
int32_t asExport(OpenFile& file, Body&& body) {
  ThreadState& ts = requireThreadState();
  ts.currentFile = &file;
  const int32_t result = guardedCall<int32_t>(-1, [&] {
    body();
    return 0;
  });
  ts.currentFile = nullptr;
  return result == 0 ? 0 : ts.errorNumber;
}

struct LockProcessFixture : ::testing::Test {
  kvtest::TempDir dir;
  std::string path = dir.file("shared.dat");
  std::unique_ptr<Environment> env = kvtest::makeEnvironment();

  void SetUp() override {
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey, kBlockTypeKey};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }

  // Runs `blocked` on its own thread, checks that it is still waiting a
  // moment later, lets the peer go and returns what `blocked` returned.
  template <typename Blocked>
  int32_t waitsForPeer(Peer& peer, Blocked&& blocked) {
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] {
      result = blocked();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "did not wait for the other process";
    EXPECT_EQ(peer.release(), 0);
    waiter.join();
    return result.load();
  }
};

TEST_F(LockProcessFixture, HeaderHeldByAnotherProcessFailsAtOnceWithFlag8AndIsWaitedForOtherwise) {
  Peer peer(dir, {"header", path});
  ASSERT_EQ(peer.status(), "1");
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  env->lockMode.store(9);
  EXPECT_EQ(asExport(*f, [&] { lockHeader(*f); }), kErrHeaderBusy);
  EXPECT_FALSE(holdsOperationLock(*f));

  env->lockMode.store(1);
  const int32_t result = waitsForPeer(peer, [&] {
    const int32_t error = asExport(*f, [&] { lockHeader(*f); });
    if (error == 0) unlockHeader(*f, false);
    return error;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(LockProcessFixture, RecordHeldByAnotherProcessFailsAtOnceWithFlag4AndIsWaitedForOtherwise) {
  constexpr int32_t kAddress = 0x3400;
  Peer peer(dir, {"record", path, std::to_string(kAddress), "12"});
  ASSERT_EQ(peer.status(), "1");
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  {
    env->lockMode.store(4);
    OperationLockGuard op(*f);
    EXPECT_EQ(lockRecord(*f, kAddress + 11, 1), kErrBusy);
    EXPECT_EQ(lockRecord(*f, kAddress + 12, 1), kOkay);  // just behind the peer's region
    unlockRecord(*f);
  }
  env->lockMode.store(1);
  const int32_t result = waitsForPeer(peer, [&] {
    OperationLockGuard op(*f);
    f->flags |= kFileLockAsked;
    const int32_t r = lockRecord(*f, kAddress, 12);
    unlockRecord(*f);
    return r;
  });
  EXPECT_EQ(result, kOkay);
}

TEST_F(LockProcessFixture, WriteByAnotherProcessEmptiesTheCacheAtTheNextHeaderLock) {
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  lockHeader(*f);
  EXPECT_EQ(getBlock(*f, 512, kBlockKey).bytes[6], kvtest::rawBlockFill(0));
  EXPECT_EQ(getBlock(*f, 512 + 1024, kBlockKey).bytes[6], kvtest::rawBlockFill(1));
  unlockHeader(*f, false);
  const uint32_t counter = kvtest::changeCounterOnDisk(path);

  Peer peer(dir, {"write", path, "512", "6", "0x99"});
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(peer.release(), 0);
  EXPECT_EQ(kvtest::changeCounterOnDisk(path), counter + 1);

  lockHeader(*f);
  EXPECT_EQ(getLE32(f->header + kHdrChangeCounter), counter + 1);
  EXPECT_EQ(kvtest::cachedAddresses(*f), std::vector<int32_t>(8, 0)) << "the whole cache was emptied";
  EXPECT_EQ(getBlock(*f, 512, kBlockKey).bytes[6], 0x99);
  unlockHeader(*f, false);
}

}  // namespace
}  // namespace kv
