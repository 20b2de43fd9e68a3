// A writer in another process beside readers in this one: the readers try
// without the header lock first and trust what they read only while the
// change counter has not moved, so every record they return must be one that
// the writer wrote whole, and a key that is always there must always be
// found. A reader that locks records must never hold one while it waits for
// the header lock: the writer holds that and may be waiting for the record.
// (That the counter moves on disk before any block is checked exactly, at
// every write of an unlock, in header_write_test.cc.)
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "kvfile32.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/open_test_support.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace {

// What a read of the churned record may return: "K0000000" followed by 100
// or 40 bytes of one letter (tx_peer churn).
bool wholeVersion(const char* bytes, int32_t length, char& letter) {
  if (length != 8 + 100 && length != 8 + 40) return false;
  if (std::string(bytes, 8) != "K0000000") return false;
  letter = bytes[8];
  if (letter < 'a' || letter > 'z') return false;
  for (int32_t i = 8; i < length; ++i) {
    if (bytes[i] != letter) return false;
  }
  return true;
}

TEST(WritePeer, ReadersBesideAWriterProcessSeeOnlyWholeRecords) {
  kvtest::TempDir dir;
  const std::string path = dir.file("churn.dat");
  ASSERT_TRUE(kv::createKeyedFile(path, kvtest::smallLayout(true)).ok());
  {
    const int32_t env = KVK_AllocEnv();
    const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
    ASSERT_GT(h, 0);
    const std::string data(100, 'a');
    ASSERT_EQ(KVK_insert(h, data.data(), 100, "K0000000", 8), 0);
    KVK_DeAllocEnv(env);
  }
  // One reader takes no record locks (the default), one locks every record
  // it reads and fails at once on a busy one (lock mode 4); both read the
  // churned record. A third walks the whole file in key order again and
  // again: its small cache makes it read most blocks from the disk.
  const int32_t lockModes[] = {1, 4, 1};
  int32_t handles[3];
  int32_t envs[3];
  for (int i = 0; i < 3; ++i) {
    envs[i] = KVK_AllocEnv();
    ASSERT_EQ(KVK_LockMode(envs[i], lockModes[i]), 1);
    handles[i] = KVK_OpenExt(envs[i], path.c_str(), nullptr, 0, 0);
    ASSERT_GT(handles[i], 0);
  }

  kvtest::PeerProcess writer(dir, "tx_peer", {"churn", path});
  ASSERT_EQ(writer.status(), "1");
  std::set<char> seen;
  int32_t changes = 0;
  char last = 0;
  int32_t scanned = 0;
  int32_t next = -1;  // the number of the N key the walk expects, -1: K first
  for (int32_t round = 0; round < 50000 && (changes < 100 || scanned < 1000); ++round) {
    char buffer[256];
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(lockModes[i]);
      ASSERT_EQ(KVK_seek(handles[i], "K0000000", 8, 1), 0) << "error " << KVK_geterrno();
      const int32_t got = KVK_read(handles[i], buffer, sizeof buffer, 1);
      if (got < 0 && lockModes[i] == 4 && KVK_geterrno() == kv::kErrBusy) continue;  // the writer has it
      ASSERT_GT(got, 0) << "error " << KVK_geterrno();
      char letter = 0;
      ASSERT_TRUE(wholeVersion(buffer, got, letter)) << "a torn record of " << got << " bytes";
      if (letter != last) ++changes;
      last = letter;
      seen.insert(letter);
    }
    // The walk: K, then N0000001, N0000002, ... with nothing missing (keys
    // are only ever added at the end), each N record 10 bytes of its letter.
    if (next < 0) KVK_seek(handles[2], "", 0, 1);  // before the first key (not found)
    const int32_t got = KVK_read(handles[2], buffer, sizeof buffer, next < 0 ? 1 : 2);
    if (got < 0) {
      ASSERT_EQ(KVK_geterrno(), kv::kErrEndOfFile);
      next = -1;
      continue;
    }
    ++scanned;
    char letter = 0;
    if (next < 0) {
      ASSERT_TRUE(wholeVersion(buffer, got, letter)) << "a torn first record of " << got << " bytes";
      next = 1;
      continue;
    }
    char key[16];
    std::snprintf(key, sizeof key, "N%07d", static_cast<int>(next));
    ASSERT_EQ(got, 8 + 10);
    ASSERT_EQ(std::string(buffer, 8), key) << "the walk lost its way";
    ASSERT_EQ(std::string(buffer + 8, 10), std::string(10, static_cast<char>('a' + next % 26)));
    ++next;
  }
  EXPECT_EQ(writer.release(), 0) << "every write of the other process succeeded";
  EXPECT_GE(seen.size(), 2u) << "the reads ran while the other process wrote";
  for (int32_t env : envs) KVK_DeAllocEnv(env);
}

}  // namespace
