// The journal beside a data file lives as long as someone who writes the
// file keeps it open: a closer removes it only when it is the last.
#include <gtest/gtest.h>

#include <string>

#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/journal_test_support.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

bool insertRecord(int32_t handle, uint32_t n) {
  const std::string key = kvtest::journalKey(n);
  const std::string data = kvtest::journalData(n, 1);
  return KVK_insert(handle, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
}

TEST(JournalFile, OnlyTheLastWriterToCloseRemovesIt) {
  kvtest::TempDir dir;
  const std::string path = dir.file("shared.dat");
  ASSERT_TRUE(kv::createKeyedFile(path, kvtest::journalLayout(true)).ok());
  const std::string journal = kv::journalPath(path);
  // Two environments: two openers of the file, each with its own descriptor
  // of the journal, as two processes have.
  const int32_t envA = KVK_AllocEnv();
  const int32_t envB = KVK_AllocEnv();
  const int32_t a = KVK_OpenExt(envA, path.c_str(), nullptr, 0, 0);
  const int32_t b = KVK_OpenExt(envB, path.c_str(), nullptr, 0, 0);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  ASSERT_TRUE(insertRecord(a, 1));
  ASSERT_TRUE(insertRecord(b, 2));
  EXPECT_TRUE(kvp::fileExists(journal));

  ASSERT_EQ(KVK_close(a), 0);
  // b still writes through the journal it holds: it must keep its name, or
  // a crash of b would leave nothing to replay.
  EXPECT_TRUE(kvp::fileExists(journal));
  ASSERT_TRUE(insertRecord(b, 3));
  EXPECT_TRUE(kvp::fileExists(journal));

  ASSERT_EQ(KVK_close(b), 0);
  EXPECT_FALSE(kvp::fileExists(journal));
  KVK_DeAllocEnv(envA);
  KVK_DeAllocEnv(envB);

  std::map<std::string, std::string> found;
  int32_t error = 0;
  ASSERT_TRUE(kvtest::readAllRecords(path, found, error)) << error;
  EXPECT_EQ(found.size(), 3u);
}

}  // namespace
