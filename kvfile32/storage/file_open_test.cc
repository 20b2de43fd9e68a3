/*
 * Opens, inspects and closes real files in the fixture's temporary folder, mostly through the KVK_
 * exports. A test makes a file, in some cases patches its bytes on disk, opens it, and reads the
 * resulting OpenFile through KVK_deffh. Refusals come back as -1, or as a pointer of value -1 from
 * KVK_deffh, with the reason in KVK_geterrno, which has to be read before another call replaces
 * it. The fixture's environment is shared by the steps of a test; where a second opener or a
 * teardown is needed, the test allocates another environment. Some states, such as a running
 * transaction or a held header lock, are set directly in the library's structures.
 */
#include "kvfile32/storage/file_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/thread_state.h"

namespace kvtest {
namespace {

using kv::FileLayout;

// How the file of one open case is made: a keyed file, then a patch.
struct OpenCase {
  const char* what;
  // Creates the file at the given path before the open, or leaves it uncreated for the missing
  // case. A failed ASSERT inside it returns only from this function, so the case still goes on to
  // the open.
  std::function<void(const TempDir&, const std::string&)> make;
  int32_t error;  // 0: the open succeeds
};

// Takes a folder it does not use so that it fits OpenCase::make and can stand in the table
// directly. It returns void because ASSERT_TRUE leaves a function with a plain return.
void makeKeyedFile(const TempDir&, const std::string& path) {
  ASSERT_TRUE(kv::createKeyedFile(path, smallLayout()).ok());
}

TEST_F(OpenFixture, OpenAndCloseByFileKind) {
  const OpenCase cases[] = {
      {"keyed [Kvnkey]", makeKeyedFile, 0},
      {"keyed [Qrtkey]",
       [](const TempDir& d, const std::string& p) {
         makeKeyedFile(d, p);
         // Replaces just the 8 bytes of the magic; the rest of the head stays that of a valid
         // keyed file, so the outcome depends on the magic alone.
         patchFile(p, 0, {'[', 'Q', 'r', 't', 'k', 'e', 'y', ']'});
       },
       0},
      {"indexed", [](const TempDir&, const std::string& p) { ASSERT_TRUE(kv::createIndexedFile(p, 40, 0).ok()); },
       0},
      {"indexed [Qrtind]",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(kv::createIndexedFile(p, 40, 0).ok());
         patchFile(p, 0, {'[', 'Q', 'r', 't', 'i', 'n', 'd', ']'});
       },
       0},
      {"unknown magic",
       [](const TempDir& d, const std::string& p) {
         makeKeyedFile(d, p);
         // Here too the head stays valid apart from its magic, so error 5 can only come from the
         // file kind not being recognized.
         patchFile(p, 0, {'[', 'K', 'v', 'n', 'x', 'x', 'x', ']'});
       },
       5},
      {"segment file",
       [](const TempDir& d, const std::string& p) {
         makeKeyedFile(d, p);
         // Keeps the first 4 bytes and overwrites the next 4, which turns [Kvnkey] into [Kvnseg].
         // A segment file belongs to another file and must not open by itself.
         patchFile(p, 4, {'s', 'e', 'g', ']'});
       },
       5},
      {"short file", [](const TempDir&, const std::string& p) { writeRawFile(p, std::vector<uint8_t>(255, 'x')); },
       5},
      {"empty file", [](const TempDir&, const std::string& p) { writeRawFile(p, {}); }, 5},
      {"indexed with records of no bytes",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(kv::createIndexedFile(p, 40, 0).ok());
         // Zeroes the two bytes of the record length. The magic is still accepted, so the refusal
         // comes from prepareIndexedFile, which raises the same error 5 as an unknown kind.
         patchFile(p, 8, {0, 0});
       },
       5},
      {"descriptor extension cut off",
       [](const TempDir& d, const std::string& p) {
         makeKeyedFile(d, p);
         // The descriptor extension starts at offset 256, so a file of 300 bytes holds a full head
         // but only 44 bytes after it. The open gets past the magic and fails on reading the
         // descriptors, hence error 1 and not 5.
         const std::vector<uint8_t> head = readFileBytes(p, 0, 300);
         ASSERT_EQ(head.size(), 300u);
         std::vector<uint8_t> cut(head.begin(), head.begin() + 300);
         // Without this flag the open would have no reason to look for an extension, and the cut
         // would go unnoticed at this step.
         cut[kv::kHdrFlagsA] |= kv::kFlagADescriptorExtension;
         ASSERT_TRUE(kvp::removeFile(p));
         writeRawFile(p, cut);
       },
       1},
      {"missing", [](const TempDir&, const std::string&) {}, 33},
  };
  int n = 0;
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a file name of its own (kind0.dat, kind1.dat and so on), so no case meets
    // what an earlier one left behind.
    const std::string path = dir_.file("kind" + std::to_string(n++) + ".dat");
    c.make(dir_, path);
    const int32_t handle = open(path);
    if (c.error != 0) {
      EXPECT_EQ(handle, -1);
      EXPECT_EQ(KVK_geterrno(), c.error);
      // A refused open must leave no entry in the environment's list, whichever step refused it.
      EXPECT_EQ(listedFiles(), 0);
      continue;
    }
    ASSERT_GT(handle, 0);
    OpenFile* f = KVK_deffh(handle);
    // KVK_deffh reports a bad handle as the pointer value -1, not as null, so a null check would
    // miss the failure.
    ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
    EXPECT_EQ(f->handle, handle);
    EXPECT_EQ(std::string(f->path), path);
    EXPECT_EQ(f->writable, 1);
    EXPECT_EQ(f->scanContinues, 1);
    // 255 in the first byte marks the position key as empty; layOutVariableArea sets it after the
    // area was zero-filled.
    EXPECT_EQ(f->positionKey[0], 255);
    EXPECT_EQ(f->flags & (kFileReadOnly | kFileExclusive), 0);
    EXPECT_EQ(f->env, env_);
    // prepareIndexedFile sets the block size to 0, while a keyed file has at least 1024, so this
    // field tells the two kinds apart.
    if (f->blockSize == 0) {  // indexed
      EXPECT_EQ(f->maxRecordLength, 40);
      // The record length of 40 plus the 9 extra bytes an indexed file's record buffer gets.
      EXPECT_EQ(f->recordBufSize, 49);
      EXPECT_EQ(f->keyBufSize, 8);
      // Only prepareKeyedFile creates a block cache; an indexed file has no blocks to keep in one.
      EXPECT_EQ(f->cache, nullptr);
    } else {
      EXPECT_EQ(f->blockSize, 1024);
      EXPECT_EQ(f->keyLength, 8);
      EXPECT_EQ(f->maxRecordLength, 100);
      EXPECT_EQ(f->segUnit, 1018);
      // Integer division: 80 * 1018 is 81440, and a hundredth of that is cut down to 814.
      EXPECT_EQ(f->fillLimit, 80 * 1018 / 100);
      EXPECT_EQ(f->fieldSeparator, 138);
      EXPECT_EQ(f->cacheSlots, 8);
      EXPECT_NE(f->cache, nullptr);
      EXPECT_EQ(f->autoSegment, -1);
    }
    EXPECT_EQ(listedFiles(), 1);
    EXPECT_EQ(KVK_close(handle), 0);
    EXPECT_EQ(listedFiles(), 0);
    // The handle must stop working with the close, although f still holds the old address; f may
    // not be read from here on.
    EXPECT_EQ(KVK_deffh(handle), reinterpret_cast<OpenFile*>(intptr_t(-1)));
    EXPECT_EQ(KVK_geterrno(), 2);
  }
}

TEST_F(OpenFixture, NewestFileIsAtTheHeadOfTheList) {
  const std::string a = makeKeyed("a.dat");
  const std::string b = makeKeyed("b.dat");
  const int32_t ha = open(a);
  const int32_t hb = open(b);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  EXPECT_NE(ha, hb);
  // publish links a new file in front of the list, so the file opened last comes first and the one
  // before it follows through nextInEnv.
  EXPECT_EQ(env_->openFiles, KVK_deffh(hb));
  EXPECT_EQ(env_->openFiles->nextInEnv, KVK_deffh(ha));
  // A second handle on the same file is a file of its own.
  const int32_t ha2 = open(a);
  ASSERT_GT(ha2, 0);
  EXPECT_NE(ha2, ha);
  EXPECT_EQ(listedFiles(), 3);
}

// Flags B bit 5 (a commit was interrupted) and a counter check that does not
// match are both taken back in the open file, not on disk.
TEST_F(OpenFixture, HeaderFlagsAreAppliedToTheOpenFile) {
  FileLayout layout = smallLayout();
  layout.counterCheck = true;
  const std::string good = makeKeyed("good.dat", layout);
  const std::string bad = makeKeyed("bad.dat", layout);
  // Changes one byte of the stored check so that it no longer matches the head, while the flag
  // asking for the check stays set.
  patchFile(bad, kv::kHdrCounterCheck1, {0x5A});
  const std::string commit = makeKeyed("commit.dat");
  // The counter is stored with its low byte first, so these bytes are the value 7.
  patchFile(commit, kv::kHdrChangeCounter, {7, 0, 0, 0});
  patchFile(commit, kv::kHdrFlagsB, {kv::kFlagBCommitWriting});

  OpenFile* f = KVK_deffh(open(good));
  ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
  EXPECT_NE(f->flagsA & kv::kFlagACounterCheck, 0);
  f = KVK_deffh(open(bad));
  ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
  EXPECT_EQ(f->flagsA & kv::kFlagACounterCheck, 0);
  // The header copy keeps the flag as it was read; only the working copy in flagsA lost it, and
  // the next header write carries that to disk.
  EXPECT_NE(f->header[kv::kHdrFlagsA] & kv::kFlagACounterCheck, 0);
  f = KVK_deffh(open(commit));
  ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
  EXPECT_EQ(f->flagsB & kv::kFlagBCommitWriting, 0);
  // The open lowered the counter from 7 to 6. The first header lock then finds 7 on disk, takes
  // the file as changed, and trusts nothing cached.
  EXPECT_EQ(kv::getLE32(f->header + kv::kHdrChangeCounter), 6u);
}

TEST_F(OpenFixture, ReadOnlyOpenAndViewNames) {
  const std::string path = makeKeyed("ro.dat");
  OpenFile* f = KVK_deffh(open(path, kv::kOpenReadOnly));
  ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
  EXPECT_EQ(f->writable, 0);
  // The flag is derived from writable being 0, so a file opened by the read-only fallback carries
  // it as well.
  EXPECT_NE(f->flags & kFileReadOnly, 0);

  // A view name opens no file, even when a file of that name exists; with
  // no views runtime to be found the open fails without an error number.
  const std::string view = makeKeyed("cust@view.dat");
  // Taken before the call because the check is that the error number stays unchanged, whatever it
  // was.
  const int32_t before = KVK_geterrno();
  EXPECT_EQ(open(view), -1);
  EXPECT_EQ(KVK_geterrno(), before);
  // The one listed file is ro.dat, still open from above.
  EXPECT_EQ(listedFiles(), 1);
}

TEST_F(OpenFixture, NamesThatCannotBeOpened) {
  EXPECT_EQ(KVK_OpenExt(envHandle_, nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  // 303 characters, more than the 255 a resolved path may have, so the name is refused before the
  // platform is asked to open anything.
  const std::string tooLong = "C:\\" + std::string(300, 'a');
  EXPECT_EQ(open(tooLong), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  // The folder itself is no data file.
  EXPECT_EQ(open(dir_.path()), -1);
  // Which error a folder gives is left open here; the test only requires that there is one.
  EXPECT_NE(KVK_geterrno(), 0);
  EXPECT_EQ(listedFiles(), 0);
}

TEST_F(OpenFixture, EnvironmentThatDoesNotExistIsRefused) {
  const std::string path = makeKeyed("a.dat");
  // A handle that was valid once and has been freed, as opposed to the other two values, which are
  // simply made up.
  const int32_t gone = KVK_AllocEnv();
  KVK_DeAllocEnv(gone);
  for (int32_t env : {gone, -1, 0x7654321}) {
    EXPECT_EQ(KVK_OpenExt(env, path.c_str(), nullptr, 0, 0), -1) << env;
    // A bad environment gives error 1, whereas a bad file handle gives 2.
    EXPECT_EQ(KVK_geterrno(), 1) << env;
  }
  // 0 is the thread's current environment.
  const int32_t handle = KVK_OpenExt(0, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(KVK_deffh(handle)->env, &kv::currentEnvironment());
  EXPECT_EQ(KVK_close(handle), 0);
}

TEST_F(OpenFixture, ExclusiveOpenRefusesOtherOpeners) {
  const std::string path = makeKeyed("x.dat");
  // A second environment in the same process, to show that the sharing rules hold between
  // environments and not just between processes.
  const int32_t other = KVK_AllocEnv();
  const int32_t exclusive = open(path, kv::kOpenExclusive);
  ASSERT_GT(exclusive, 0);
  EXPECT_NE(KVK_deffh(exclusive)->flags & kFileExclusive, 0);
  EXPECT_EQ(KVK_OpenExt(other, path.c_str(), nullptr, 0, 0), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  // Asking only for reading does not help: an exclusive open denies other openers both reading and
  // writing.
  EXPECT_EQ(open(path, kv::kOpenReadOnly), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  EXPECT_EQ(KVK_close(exclusive), 0);

  // And an exclusive open is refused while anyone has the file open.
  const int32_t shared = KVK_OpenExt(other, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(shared, 0);
  EXPECT_EQ(open(path, kv::kOpenExclusive), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  EXPECT_EQ(KVK_close(shared), 0);
  // Succeeds only if the refused attempt above left no descriptor of its own open.
  const int32_t again = open(path, kv::kOpenExclusive);
  EXPECT_GT(again, 0);
  KVK_DeAllocEnv(other);
}

TEST_F(OpenFixture, ReadOnlyFallbackOnAFileThatMayNotBeWritten) {
  const std::string path = makeKeyed("locked.dat");
  namespace fs = std::filesystem;
  const fs::path host = dir_.hostFile("locked.dat");
  fs::permissions(host, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Asks the platform directly whether writing is refused, since a process running as root may
  // write despite the permissions and the fallback would never be reached.
  kvp::OpenResult probe = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (probe.fd != 0) {
    kvp::closeFile(probe.fd);
    fs::permissions(host, fs::perms::owner_all);
    GTEST_SKIP() << "permissions do not refuse writing here (running as root)";
  }

  // Mode 4 is the read-only fallback. While it is 0, a denied read-write open is final and ends in
  // error 1; at 1, openDescriptor tries again for reading. The call returns the earlier value,
  // which is why the later call that sets 1 also expects 0.
  EXPECT_EQ(KVSetEnvMode(envHandle_, 4, 0), 0);
  EXPECT_EQ(open(path), -1);
  EXPECT_EQ(KVK_geterrno(), 1);

  EXPECT_EQ(KVSetEnvMode(envHandle_, 4, 1), 0);
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  OpenFile* f = KVK_deffh(handle);
  EXPECT_EQ(f->writable, 0);
  EXPECT_NE(f->flags & kFileReadOnly, 0);
  EXPECT_EQ(KVK_close(handle), 0);
  fs::permissions(host, fs::perms::owner_all);
}

// Every export that takes a handle refuses values that name no open file.
TEST_F(OpenFixture, EveryHandleExportRefusesBadHandles) {
  const std::string path = makeKeyed("h.dat");
  // Opened and closed at once to get a handle that was real but is now stale.
  const int32_t closed = open(path);
  ASSERT_GT(closed, 0);
  ASSERT_EQ(KVK_close(closed), 0);
  const int32_t live = open(path);
  ASSERT_GT(live, 0);
  uint8_t buffer[16];
  // Brings the exports to one shape, an int32_t that is -1 on refusal. KVK_deffh returns a
  // pointer, so its wrapper translates the pointer value -1.
  const std::function<int32_t(int32_t)> exports[] = {
      [](int32_t h) { return KVK_close(h); },
      [](int32_t h) { return KVK_deffh(h) == reinterpret_cast<OpenFile*>(intptr_t(-1)) ? -1 : 0; },
      [&](int32_t h) { return KVK_dict(h, 0, buffer, sizeof buffer); },
      [](int32_t h) { return KVK_RawRead(h, 1); },
      [](int32_t h) { return KVK_RawReadMode(0, h, 1); },
  };
  for (int32_t bad : {0, -1, closed, 1, 2, 0x12345678, live + 1, INT32_MIN, INT32_MAX}) {
    // The numbers in the list are fixed, and one of them could happen to be the live handle, which
    // must not be closed here.
    if (bad == live) continue;
    int which = 0;
    for (const auto& call : exports) {
      // Cleared before each call so that the 2 read afterwards was set by this call and is not
      // left over from the one before.
      kv::threadState()->errorNumber = 0;
      EXPECT_EQ(call(bad), -1) << "handle " << bad << " export " << which;
      EXPECT_EQ(KVK_geterrno(), 2) << "handle " << bad << " export " << which;
      ++which;
    }
  }
  // Shows that none of the refused calls, KVK_close among them, reached the live file.
  EXPECT_EQ(listedFiles(), 1);
  EXPECT_EQ(KVK_close(live), 0);
}

TEST_F(OpenFixture, SelectionMakesTheFileCurrentAndClearsPerOperationState) {
  const std::string path = makeKeyed("sel.dat");
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  OpenFile* f = KVK_deffh(handle);
  // Plants leftovers of an earlier operation, and a thread without a current environment, so that
  // the checks below see what the selection itself resets.
  f->currentAddress = 77;
  f->nextPiece = 99;
  f->flags |= kFileLockAsked;
  kv::threadState()->currentEnvironment = nullptr;
  ASSERT_EQ(KVK_deffh(handle), f);
  EXPECT_EQ(f->currentAddress, 0);
  EXPECT_EQ(f->nextPiece, 0);
  EXPECT_EQ(f->flags & kFileLockAsked, 0);
  EXPECT_EQ(kv::threadState()->currentFile, f);
  EXPECT_EQ(kv::threadState()->currentEnvironment, env_);
}

// A handle is also valid on another thread, and on a thread of its own it
// works in the file's environment.
TEST_F(OpenFixture, HandlesWorkFromAnyThread) {
  const std::string path = makeKeyed("t.dat");
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  kv::Environment* seen = nullptr;
  std::thread([&] {
    // Called for its side effect: selecting the file makes its environment the current one of this
    // new thread, which has not chosen any.
    KVK_deffh(handle);
    seen = &kv::currentEnvironment();
    EXPECT_EQ(KVK_close(handle), 0);
  }).join();
  EXPECT_EQ(seen, env_);
  EXPECT_EQ(listedFiles(), 0);
}

// Handles come from clients, which may close one handle twice at once:
// exactly one close succeeds and the others find the handle gone. The same
// four threads race in every round, and they end one after the other: the
// Windows build's thread-local clean-up does not survive threads that end at
// the same moment, which is not what this test is about.
TEST_F(OpenFixture, ConcurrentClosesOfOneHandle) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  const std::string path = makeKeyed("race.dat");
  // The counters run on over all rounds and are never reset, so each wait and check compares with
  // a multiple of the round number. After round 3, for example, ready and done are 12, closed is 3
  // and refused is 9.
  std::atomic<int32_t> handle{0};
  std::atomic<int> round{0};
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  std::atomic<int> closed{0};
  std::atomic<int> refused{0};
  std::atomic<int> exitTurn{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        // All four start the close together.
        ++ready;
        while (ready.load() < kThreads * r) std::this_thread::yield();
        if (KVK_close(handle.load()) == 0) {
          ++closed;
        } else if (KVK_geterrno() == 2) {
          // Only error 2 counts as a proper refusal. Any other failure is counted nowhere and
          // shows up as a total that is too small.
          ++refused;
        }
        // Comes after the result has been counted, so once done reaches its target the main thread
        // reads final totals for the round.
        ++done;
      }
      while (exitTurn.load() < t) std::this_thread::yield();
    });
  }
  for (int r = 1; r <= kRounds; ++r) {
    const int32_t h = open(path);
    ASSERT_GT(h, 0);
    // Must be stored before round: the threads wait on round and then read the handle, and in the
    // other order they could close the previous one.
    handle = h;
    round = r;
    while (done.load() < kThreads * r) std::this_thread::yield();
    EXPECT_EQ(closed.load(), r);
    EXPECT_EQ(refused.load(), (kThreads - 1) * r);
  }
  // exitTurn starts at -1, which holds all threads back after their last round. Setting it to t
  // lets thread t go while the higher ones still wait, and the join completes before the next is
  // released.
  for (int t = 0; t < kThreads; ++t) {
    exitTurn = t;
    threads[static_cast<size_t>(t)].join();
  }
  EXPECT_EQ(listedFiles(), 0);
}

TEST_F(OpenFixture, BurstModeOpenStartsTheFlusher) {
  const std::string path = makeKeyed("burst.dat");
  // Has to come before the open, which reads the burst mode to decide on the countdown and the
  // flusher.
  ASSERT_EQ(KVK_BurstMode(envHandle_, 1), 0);
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  // Needs no waiting here, because publish waits for the flusher's start before the open returns.
  EXPECT_TRUE(env_->flusherStarted.load());
  EXPECT_EQ(KVK_deffh(handle)->burstCountdown, 50);
  EXPECT_EQ(KVK_close(handle), 0);
  ASSERT_EQ(KVK_BurstMode(envHandle_, 0), 1);
}

TEST_F(OpenFixture, CloseDuringATransactionLeavesTheFileForTheTransaction) {
  const std::string path = makeKeyed("tx.dat");
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  OpenFile* f = KVK_deffh(handle);
  // Set by hand in place of a real transaction; it makes the close only mark the file.
  env_->inTransaction = 1;
  EXPECT_EQ(KVK_close(handle), 0);
  EXPECT_EQ(KVK_deffh(handle), reinterpret_cast<OpenFile*>(intptr_t(-1)));
  EXPECT_EQ(KVK_geterrno(), 2);
  EXPECT_EQ(KVK_close(handle), -1);
  EXPECT_EQ(KVK_geterrno(), 2);
  // The handle is gone but the OpenFile is still listed and not freed, so f may still be read
  // below.
  EXPECT_EQ(listedFiles(), 1);
  EXPECT_NE(f->flags & kFileClosedInTx, 0);
  EXPECT_EQ(f->flags & kFileHeaderLocked, 0);

  // The end of the transaction finishes it.
  env_->inTransaction = 0;
  {
    // finishClosedFile unlinks the file and requires its caller to hold the list lock.
    kv::ListLockGuard guard(*env_);
    kv::finishClosedFile(*f);
  }
  EXPECT_EQ(listedFiles(), 0);
  EXPECT_GT(open(path, kv::kOpenExclusive), 0);  // nothing of it holds the file
}

TEST_F(OpenFixture, TeardownClosesEveryFile) {
  const std::string a = makeKeyed("a.dat");
  const std::string b = makeKeyed("b.dat");
  const std::string c = makeKeyed("c.dat");
  const int32_t env = KVK_AllocEnv();
  const int32_t ha = KVK_OpenExt(env, a.c_str(), nullptr, 0, 0);
  const int32_t hb = KVK_OpenExt(env, b.c_str(), nullptr, 0, kv::kOpenExclusive);
  const int32_t hc = KVK_OpenExt(env, c.c_str(), nullptr, 0, 0);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  ASSERT_GT(hc, 0);
  // One of them closed during a transaction that teardown then ends.
  kv::findEnvironment(env)->inTransaction = 1;
  // Leaves the third file marked closed but still listed, so the teardown meets both open files
  // and one that only waits to be finished.
  ASSERT_EQ(KVK_close(hc), 0);
  kv::findEnvironment(env)->inTransaction = 0;

  KVK_DeAllocEnv(env);
  for (int32_t h : {ha, hb, hc}) {
    EXPECT_EQ(KVK_deffh(h), reinterpret_cast<OpenFile*>(intptr_t(-1)));
    EXPECT_EQ(KVK_geterrno(), 2);
  }
  // Their descriptors are closed: each file opens exclusively again.
  for (const std::string& p : {a, b, c}) {
    const int32_t h = open(p, kv::kOpenExclusive);
    EXPECT_GT(h, 0) << p;
    EXPECT_EQ(KVK_close(h), 0);
  }
}

// While another handle holds the header lock, a close that may not wait
// fails with 38 and leaves the file open; the environment's teardown closes
// it all the same.
TEST_F(OpenFixture, CloseWhileTheHeaderIsBusy) {
  const std::string path = makeKeyed("busy.dat");
  const int32_t holderEnv = KVK_AllocEnv();
  const int32_t holder = KVK_OpenExt(holderEnv, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(holder, 0);
  const int32_t env = KVK_AllocEnv();
  ASSERT_EQ(KVSetEnvMode(env, 3, 9), 1);  // a busy header fails at once
  const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(handle, 0);

  OpenFile* held = KVK_deffh(holder);
  // Locks through the first handle directly, without an operation around it, so the lock stays
  // held across the calls below.
  kv::lockHeader(*held);
  ASSERT_NE(held->flags & kFileHeaderLocked, 0);
  EXPECT_EQ(KVK_close(handle), -1);
  EXPECT_EQ(KVK_geterrno(), 38);
  OpenFile* f = KVK_deffh(handle);
  ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
  // A failed close must take back its own preparations. A closing mark or an operation lock left
  // behind would block later use of a file that is still open.
  EXPECT_EQ(f->flags & kFileClosing, 0);
  EXPECT_FALSE(kv::holdsOperationLock(*f));

  // Runs while the other handle still holds the header lock, so the teardown cannot get the lock
  // and must free the file without it.
  KVK_DeAllocEnv(env);
  EXPECT_EQ(KVK_deffh(handle), reinterpret_cast<OpenFile*>(intptr_t(-1)));
  kv::unlockHeader(*held, true);
  EXPECT_EQ(KVK_close(holder), 0);
  KVK_DeAllocEnv(holderEnv);
  // Nothing of either is left holding the file.
  const int32_t again = open(path, kv::kOpenExclusive);
  EXPECT_GT(again, 0);
}

TEST_F(OpenFixture, RawReadSwitch) {
  const std::string blocks = makeKeyed("blocks.dat");
  const std::string plain = makeKeyed("plain.dat", smallLayout(false));
  const std::string indexed = dir_.file("ind.dat");
  ASSERT_TRUE(kv::createIndexedFile(indexed, 20, 0).ok());

  const int32_t h = open(blocks);
  ASSERT_GT(h, 0);
  OpenFile* f = KVK_deffh(h);
  // A mark behind the first byte, so that the loop below can tell a cleared key from one where
  // only the first byte was reset.
  f->positionKey[1] = 0x33;
  // The switch returns its earlier state: 0 on this first call, then 1 on the next, which changes
  // nothing.
  EXPECT_EQ(KVK_RawRead(h, 1), 0);
  EXPECT_EQ(KVK_RawRead(h, 1), 1);
  EXPECT_NE(f->flags & kFilePhysical, 0);
  // The file had no position yet, so switching on gives it a starting address of 512 and a zeroed
  // position key.
  EXPECT_EQ(f->positionAddress, 512);
  for (int32_t i = 0; i < f->keyBufSize; ++i) EXPECT_EQ(f->positionKey[i], 0) << i;
  EXPECT_EQ(KVK_RawReadMode(12345, h, 7), 1);  // any mode but 1 is off
  EXPECT_EQ(f->flags & kFilePhysical, 0);
  EXPECT_EQ(KVK_RawRead(h, 0), 0);

  // A position the file already has is kept.
  f->positionAddress = 2048;
  f->positionKey[0] = 9;
  EXPECT_EQ(KVK_RawRead(h, 1), 0);
  EXPECT_EQ(f->positionAddress, 2048);
  EXPECT_EQ(f->positionKey[0], 9);

  for (const std::string& p : {plain, indexed}) {
    const int32_t other = open(p);
    ASSERT_GT(other, 0);
    // Only switching on is refused for these two files, with error 6; switching off succeeds.
    EXPECT_EQ(KVK_RawRead(other, 1), -1) << p;
    EXPECT_EQ(KVK_geterrno(), 6);
    EXPECT_EQ(KVK_RawRead(other, 0), 0) << p;  // off is already in force
  }
}

}  // namespace
}  // namespace kvtest
