// Threads meeting in the library: several threads sharing one handle, two
// handles of one file in one environment inside a transaction, a handle
// closed and the file opened again inside a transaction, and threads of the
// DefaultEnvironment sharing its transaction. Each case must end with every
// call having succeeded or failed at once, and with a sound file that holds
// exactly the writes that succeeded.
//
// Every case runs under a watchdog: a case that has not finished in time is
// reported and the program ends, rather than hanging the test run. The
// suites are named Threads* so that the ThreadSanitizer build can pick them
// out (scripts/test-tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/open_test_support.h"
#include "platform/descriptor_table.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// Far more than any case needs, also under Wine or ThreadSanitizer; far less
// than the 3-minute header wait that a stall would meet.
constexpr std::chrono::seconds kWatchdogLimit{25};

// Runs `body` on a thread of its own and waits for it at most the
// watchdog's limit. A body still running then is a stall: it is reported
// and the program ends at once (its threads cannot be stopped, and waiting
// for them would hang the run).
void runBounded(const char* what, const std::function<void()>& body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    body();
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, kWatchdogLimit, [&] { return done; })) {
    std::fprintf(stderr, "watchdog: %s still running after %lld s: stalled\n", what,
                 static_cast<long long>(kWatchdogLimit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  lock.unlock();
  worker.join();
}

std::string keyOf(int32_t thread, int32_t i) {
  char key[32];
  std::snprintf(key, sizeof key, "T%02d%05d", static_cast<int>(thread), static_cast<int>(i));
  return key;
}

int32_t insert(int32_t handle, const std::string& key) {
  const std::string data = "record " + key;
  return KVK_insert(handle, data.data(), static_cast<int32_t>(data.size()), key.data(),
                    static_cast<int32_t>(key.size()));
}

// The keys of every record, read through a handle of its own in order of
// key 0.
std::set<std::string> keysInFile(const std::string& path) {
  std::set<std::string> keys;
  const int32_t env = KVK_AllocEnv();
  const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  EXPECT_GT(h, 0) << "error " << KVK_geterrno();
  if (h > 0) {
    KVK_seek(h, "", 0, 1);
    char buffer[256];
    for (int32_t mode = 1;; mode = 2) {
      const int32_t n = KVK_read(h, buffer, sizeof buffer, mode);
      if (n < 0) {
        EXPECT_EQ(KVK_geterrno(), kv::kErrEndOfFile);
        break;
      }
      keys.insert(std::string(buffer, 8));
    }
    KVK_close(h);
  }
  KVK_DeAllocEnv(env);
  return keys;
}

void expectSound(const std::string& path) {
  const kv::CheckReport report = kv::checkFile(path);
  EXPECT_TRUE(report.ok()) << kv::describeReport(report);
}

class ThreadsTest : public ::testing::Test {
 protected:
  std::string create(const std::string& name) {
    const std::string path = dir_.file(name);
    const kv::LayoutResult made = kv::createKeyedFile(path, kvtest::smallLayout(true));
    EXPECT_TRUE(made.ok()) << made.message;
    return path;
  }

  kvtest::TempDir dir_;
};

// Writers insert keys of their own through one shared handle while readers
// walk the file through the same handle, without transactions.
struct SharingCase {
  const char* name;
  int32_t writers;
  int32_t readers;
  int32_t perWriter;
};

class ThreadsSharedHandle : public ThreadsTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(ThreadsSharedHandle, EveryCallEndsAndEveryInsertIsThere) {
  const SharingCase& c = GetParam();
  const std::string path = create("SHARED.DAT");
  const int32_t env = KVK_AllocEnv();
  const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(h, 0);
  std::atomic<int32_t> writeFailures{0}, readFailures{0}, lastError{0};
  runBounded(c.name, [&] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int32_t r = 0; r < c.readers; ++r) {
      readers.emplace_back([&] {
        char buffer[256];
        while (!stop.load()) {
          KVK_seek(h, "", 0, 1);
          for (int32_t mode = 1;; mode = 2) {
            if (KVK_read(h, buffer, sizeof buffer, mode) >= 0) continue;
            // Other threads move the shared position, so a walk may end
            // anywhere; it may only end at the end of the file.
            if (KVK_geterrno() != kv::kErrEndOfFile) {
              ++readFailures;
              lastError = KVK_geterrno();
            }
            break;
          }
        }
      });
    }
    std::vector<std::thread> writers;
    for (int32_t t = 0; t < c.writers; ++t) {
      writers.emplace_back([&, t] {
        for (int32_t i = 0; i < c.perWriter; ++i) {
          if (insert(h, keyOf(t, i)) != 0) {
            ++writeFailures;
            lastError = KVK_geterrno();
          }
        }
      });
    }
    for (std::thread& w : writers) w.join();
    stop = true;
    for (std::thread& r : readers) r.join();
  });
  EXPECT_EQ(writeFailures.load(), 0) << "last error " << lastError.load();
  EXPECT_EQ(readFailures.load(), 0) << "last error " << lastError.load();
  EXPECT_EQ(KVK_close(h), 0);
  KVK_DeAllocEnv(env);

  const std::set<std::string> keys = keysInFile(path);
  EXPECT_EQ(keys.size(), static_cast<size_t>(c.writers * c.perWriter));
  for (int32_t t = 0; t < c.writers; ++t) {
    for (int32_t i = 0; i < c.perWriter; ++i) EXPECT_EQ(keys.count(keyOf(t, i)), 1u) << keyOf(t, i);
  }
  expectSound(path);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsSharedHandle,
                         ::testing::Values(SharingCase{"one writer, two readers", 1, 2, 2000},
                                           SharingCase{"four writers, two readers", 4, 2, 500},
                                           SharingCase{"four writers", 4, 0, 500}),
                         [](const ::testing::TestParamInfo<SharingCase>& info) {
                           return std::to_string(info.param.writers) + "writers" +
                                  std::to_string(info.param.readers) + "readers";
                         });

// One thread, two handles of one file in one environment: the first writes
// inside a transaction and so keeps the header lock for it. The second
// cannot share that lock (its cache does not hold the transaction's
// blocks): its locked work fails at once with 38 instead of waiting for a
// lock its own environment holds. After the commit it writes again.
TEST_F(ThreadsTest, TwoHandlesOfOneEnvironmentInATransaction) {
  const std::string path = create("TWO.DAT");
  const int32_t env = KVK_AllocEnv();
  const int32_t h1 = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  const int32_t h2 = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  ASSERT_GT(h1, 0);
  ASSERT_GT(h2, 0);
  ASSERT_EQ(insert(h1, keyOf(0, 0)), 0);
  runBounded("two handles in a transaction", [&] {
    ASSERT_EQ(KVK_BeginTX(env), 0);
    EXPECT_EQ(insert(h1, keyOf(1, 1)), 0);
    char buffer[256];
    // A read may run without the header lock; it ends either way.
    const int32_t found = KVK_seek(h2, keyOf(0, 0).data(), 8, 1);
    EXPECT_TRUE(found == 0 || KVK_geterrno() == kv::kErrHeaderBusy) << KVK_geterrno();
    const int32_t n = KVK_read(h2, buffer, sizeof buffer, 1);
    EXPECT_TRUE(n >= 0 || KVK_geterrno() == kv::kErrHeaderBusy) << KVK_geterrno();
    EXPECT_EQ(insert(h2, keyOf(2, 2)), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrHeaderBusy);
    EXPECT_EQ(KVK_CommitTX(env), 0);
    EXPECT_EQ(insert(h2, keyOf(2, 3)), 0);
  });
  KVK_close(h1);
  KVK_close(h2);
  KVK_DeAllocEnv(env);
  EXPECT_EQ(keysInFile(path), (std::set<std::string>{keyOf(0, 0), keyOf(1, 1), keyOf(2, 3)}));
  expectSound(path);
}

// A handle closed inside a transaction stays with the transaction, header
// lock and all; the file opened again meanwhile gets a handle of its own,
// whose writes fail at once until the commit finishes the closed one.
TEST_F(ThreadsTest, CloseAndOpenAgainInsideATransaction) {
  const std::string path = create("REOPEN.DAT");
  const int32_t env = KVK_AllocEnv();
  runBounded("close and reopen in a transaction", [&] {
    const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(KVK_BeginTX(env), 0);
    ASSERT_EQ(insert(h, keyOf(1, 1)), 0);
    ASSERT_EQ(KVK_close(h), 0);
    const int32_t again = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
    ASSERT_GT(again, 0) << KVK_geterrno();
    EXPECT_EQ(insert(again, keyOf(2, 2)), -1);
    EXPECT_EQ(KVK_geterrno(), kv::kErrHeaderBusy);
    EXPECT_EQ(KVK_CommitTX(env), 0);
    EXPECT_EQ(insert(again, keyOf(2, 3)), 0);
    EXPECT_EQ(KVK_close(again), 0);
  });
  KVK_DeAllocEnv(env);
  EXPECT_EQ(keysInFile(path), (std::set<std::string>{keyOf(1, 1), keyOf(2, 3)}));
  expectSound(path);
}

// Four threads of the DefaultEnvironment, each with a handle of its own,
// each beginning and committing transactions: they share the environment's
// one transaction, so a begin may find it open (36), a commit find it ended
// by another thread (37), and an insert find the header kept by another
// handle's changes (38). Each of those returns at once; every insert that
// succeeded is in the file once the last transaction is committed.
TEST_F(ThreadsTest, FourThreadsOfTheDefaultEnvironmentWithTransactions) {
  const std::string path = create("DEFAULT.DAT");
  constexpr int32_t kThreads = 4;
  constexpr int32_t kPerThread = 120;
  constexpr int32_t kPerTransaction = 10;
  std::vector<std::vector<std::string>> written(kThreads);
  std::atomic<int32_t> unexpected{0}, lastUnexpected{0};
  std::atomic<const char*> lastCall{""};
  std::mutex leftOpenMutex;
  std::vector<int32_t> leftOpen;
  runBounded("four threads with transactions", [&] {
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const char* call = "open";
        auto allowed = [&](std::initializer_list<int32_t> numbers) {
          const int32_t e = KVK_geterrno();
          for (int32_t n : numbers) {
            if (e == n) return;
          }
          ++unexpected;
          lastUnexpected = e;
          lastCall = call;
        };
        const int32_t h = KVK_open(path.c_str());
        if (h <= 0) {
          allowed({});
          return;
        }
        for (int32_t i = 0; i < kPerThread; ++i) {
          call = "begin";
          if (i % kPerTransaction == 0 && KVK_BeginTX_fh(h) != 0) allowed({kv::kErrTransactionOpen});
          const std::string key = keyOf(t, i);
          call = "insert";
          if (insert(h, key) == 0) {
            written[t].push_back(key);
          } else {
            allowed({kv::kErrHeaderBusy});
          }
          call = "commit";
          if (i % kPerTransaction == kPerTransaction - 1 && KVK_CommitTX_fh(h) != 0) {
            allowed({kv::kErrNoTransaction});
          }
        }
        // Another thread's transaction of the same environment may hold the
        // header through its own handle of the file: the close then fails
        // at once with 38 and is tried again once every thread is done.
        call = "close";
        if (KVK_close(h) != 0) {
          allowed({kv::kErrHeaderBusy});
          std::lock_guard<std::mutex> guard(leftOpenMutex);
          leftOpen.push_back(h);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The last begin may have come after the last commit.
    KVK_CommitTX(0);
    for (int32_t h : leftOpen) {
      if (KVK_close(h) != 0) {
        ++unexpected;
        lastUnexpected = KVK_geterrno();
        lastCall = "close after the commit";
      }
    }
  });
  EXPECT_EQ(unexpected.load(), 0) << "last unexpected error " << lastUnexpected.load() << " (" << lastCall.load()
                                  << ")";
  std::set<std::string> expected;
  for (const auto& keys : written) expected.insert(keys.begin(), keys.end());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(keysInFile(path), expected);
  expectSound(path);
}

// The file layer's descriptors without a common lock: threads read, write
// and lock through one descriptor while others open and close descriptors
// of other files, and one thread reads through a descriptor that another
// closes under it.
TEST_F(ThreadsTest, DescriptorsOpenAndCloseBesideIo) {
  const std::string busy = dir_.file("busy.dat");
  const std::string other = dir_.file("other.dat");
  for (const std::string& path : {busy, other}) {
    const kvp::OpenResult made = kvp::createFileExclusive(path, kvp::Share::DenyNone);
    ASSERT_GT(made.fd, 0);
    ASSERT_EQ(kvp::writeAt(made.fd, 0, "abc", 3), 3);
    ASSERT_TRUE(kvp::closeFile(made.fd));
  }
  const kvp::OpenResult io = kvp::openFile(busy, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  ASSERT_GT(io.fd, 0);
  constexpr int32_t kRounds = 300;
  constexpr uint32_t kPart = 64;
  std::atomic<int32_t> failures{0};
  std::atomic<kvp::FileDesc> shared{0};
  std::atomic<bool> stop{false};
  runBounded("descriptor stress", [&] {
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> mine(kPart, static_cast<char>('a' + t));
        std::vector<char> back(kPart);
        const uint64_t offset = 4096 + static_cast<uint64_t>(t) * kPart;
        for (int32_t i = 0; i < kRounds; ++i) {
          const bool ok = kvp::writeAt(io.fd, offset, mine.data(), kPart) == kPart &&
                          kvp::readAt(io.fd, offset, back.data(), kPart) == kPart && back == mine &&
                          kvp::tryLockRegion(io.fd, 0x80000000u + offset, 1) == kvp::LockResult::Locked &&
                          kvp::unlockRegion(io.fd, 0x80000000u + offset, 1);
          if (!ok) ++failures;
        }
      });
    }
    for (int32_t t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        char bytes[3];
        for (int32_t i = 0; i < kRounds; ++i) {
          const kvp::OpenResult f = kvp::openFile(other, kvp::Access::Read, kvp::Share::DenyNone);
          if (f.fd <= 0 || kvp::readAt(f.fd, 0, bytes, 3) != 3 || !kvp::closeFile(f.fd)) ++failures;
        }
      });
    }
    // One thread opens and closes; another reads through whatever it last
    // published, also after the close. Such a read fails, or reaches a file
    // that a later open got the number for; it never crashes.
    threads.emplace_back([&] {
      for (int32_t i = 0; i < kRounds; ++i) {
        const kvp::OpenResult f = kvp::openFile(other, kvp::Access::Read, kvp::Share::DenyNone);
        if (f.fd <= 0) {
          ++failures;
          continue;
        }
        shared.store(f.fd);
        std::this_thread::yield();
        if (!kvp::closeFile(f.fd)) ++failures;
      }
      stop.store(true);
    });
    threads.emplace_back([&] {
      char bytes[3];
      while (!stop.load()) {
        const int64_t got = kvp::readAt(shared.load(), 0, bytes, 3);
        if (got != -1 && got != 3) ++failures;
      }
    });
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(kvp::closeFile(io.fd));
}

// The table itself: holds taken while another thread closes descriptors and
// opens new ones in their place always find a live file.
TEST(ThreadsDescriptorTable, HoldsSurviveClosesOfOtherThreads) {
  struct Probe {
    explicit Probe(std::atomic<int32_t>* open) : open(open) { ++*open; }
    ~Probe() {
      magic = 0;
      --*open;
    }
    std::atomic<int32_t>* open;
    int32_t magic = 0x5A5A;
  };
  std::atomic<int32_t> open{0};
  std::atomic<int32_t> failures{0};
  std::atomic<bool> stop{false};
  {
    kvp::DescriptorTable<Probe> table;
    constexpr int32_t kNumbers = 8;
    for (int32_t i = 0; i < kNumbers; ++i) ASSERT_EQ(table.add(std::make_unique<Probe>(&open)), i + 1);
    runBounded("descriptor table stress", [&] {
      std::vector<std::thread> threads;
      for (int32_t t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
          while (!stop.load()) {
            for (int32_t fd = 1; fd <= 4 * kNumbers; ++fd) {
              kvp::DescriptorTable<Probe>::Use use = table.find(fd);
              if (use && use->magic != 0x5A5A) ++failures;
            }
          }
        });
      }
      threads.emplace_back([&] {
        // The oldest is closed and a new one opened; a new one may get
        // a higher number while a closed slot is still in use.
        std::vector<int32_t> live;
        for (int32_t fd = 1; fd <= kNumbers; ++fd) live.push_back(fd);
        for (int32_t i = 0; i < 20000; ++i) {
          if (!table.remove(live.front())) ++failures;
          live.erase(live.begin());
          const int32_t fd = table.add(std::make_unique<Probe>(&open));
          if (fd <= 0 || fd > 4 * kNumbers) ++failures;
          live.push_back(fd);
        }
        stop.store(true);
      });
      for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(open.load(), kNumbers);
  }
  EXPECT_EQ(open.load(), 0);
}

}  // namespace
