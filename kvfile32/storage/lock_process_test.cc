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
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using kvtest::asOperation;
using kvtest::PeerEnd;
using kvtest::PeerProcess;
using kvtest::TestFile;

// Gives each test its own keyed file and environment. The path is built from dir, so dir must stay
// declared before it.
struct LockProcessFixture : ::testing::Test {
  kvtest::TempDir dir;
  std::string path = dir.file("shared.dat");
  std::unique_ptr<Environment> env = kvtest::makeEnvironment();

  void SetUp() override {
    // Two key blocks, which the cache test below finds at 512 and 512 + 1024. The file must exist
    // before a peer is started on it.
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey, kBlockTypeKey};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }

  // Runs `blocked` on its own thread, checks that it is still waiting a
  // moment later, lets the peer go and returns what `blocked` returned.
  template <typename Blocked>
  int32_t waitsForPeer(PeerProcess& peer, Blocked&& blocked) {
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] {
      result = blocked();
      // Set after the result, so done means that the call has returned and its result is stored.
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A failure here must not leave the function: the thread would be destroyed unjoined, which
    // ends the program.
    EXPECT_FALSE(done.load()) << "did not wait for the other process";
    EXPECT_EQ(peer.release(), 0);
    // Joins only after the release, because the thread is waiting for the lock that the peer holds
    // until then. The thread also uses this function's locals by reference, so it has to end
    // before they do.
    waiter.join();
    return result.load();
  }
};

TEST_F(LockProcessFixture, HeaderHeldByAnotherProcessFailsAtOnceWithFlag8AndIsWaitedForOtherwise) {
  PeerProcess peer(dir, "lock_peer", {"header", path});
  // The peer reports "1" only once it holds the lock, so the attempts below cannot run ahead of
  // it.
  ASSERT_EQ(peer.status(), "1");
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  // 9 is flag 8 plus 1; the later change to 1 drops flag 8, and the same call then waits.
  env->lockMode.store(9);
  EXPECT_EQ(asOperation(*f, [&] { lockHeader(*f); }), kErrHeaderBusy);
  EXPECT_FALSE(holdsOperationLock(*f));

  env->lockMode.store(1);
  const int32_t result = waitsForPeer(peer, [&] {
    const int32_t error = asOperation(*f, [&] { lockHeader(*f); });
    if (error == 0) unlockHeader(*f, false);
    return error;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(LockProcessFixture, RecordHeldByAnotherProcessFailsAtOnceWithFlag4AndIsWaitedForOtherwise) {
  constexpr int32_t kAddress = 0x3400;
  PeerProcess peer(dir, "lock_peer", {"record", path, std::to_string(kAddress), "12"});
  ASSERT_EQ(peer.status(), "1");
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  {
    env->lockMode.store(4);
    OperationLockGuard op(*f);
    // The peer holds 12 bytes from 0x3400, that is 0x3400 to 0x340B. Offset 11 is the last of them
    // and offset 12, at 0x340C, the first free one.
    EXPECT_EQ(lockRecord(*f, kAddress + 11, 1), kErrBusy);
    EXPECT_EQ(lockRecord(*f, kAddress + 12, 1), kOkay);  // just behind the peer's region
    unlockRecord(*f);
  }
  // The guard above has ended with its block, so the waiting thread can take the operation lock
  // itself.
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
  EXPECT_EQ(getBlock(*f, 512, kBlockTypeKey).bytes[6], kvtest::rawBlockFill(0));
  EXPECT_EQ(getBlock(*f, 512 + 1024, kBlockTypeKey).bytes[6], kvtest::rawBlockFill(1));
  // The peer's write needs the header lock, so it must be given up before the peer starts.
  unlockHeader(*f, false);
  const uint32_t counter = kvtest::changeCounterOnDisk(path);

  // The write command takes no release marker; the peer ends once it has written.
  PeerProcess peer(dir, "lock_peer", {"write", path, "512", "6", "0x99"}, PeerEnd::ByItself);
  ASSERT_EQ(peer.status(), "1");
  EXPECT_EQ(peer.release(), 0);
  EXPECT_EQ(kvtest::changeCounterOnDisk(path), counter + 1);

  lockHeader(*f);
  EXPECT_EQ(getLE32(f->header + kHdrChangeCounter), counter + 1);
  // Checked before the next getBlock, which would fill a slot again. The block at 512 + 1024 is
  // gone too, although the peer changed only the one at 512.
  EXPECT_EQ(kvtest::cachedAddresses(*f), std::vector<int32_t>(8, 0)) << "the whole cache was emptied";
  EXPECT_EQ(getBlock(*f, 512, kBlockTypeKey).bytes[6], 0x99);
  unlockHeader(*f, false);
}

}  // namespace
}  // namespace kv
