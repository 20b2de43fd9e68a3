// The journal file: a journal that an earlier version of the library left
// behind (records checked by CRC-32, version 1) is still replayed at the
// next open, one whose first record does not check is not; and the journal
// lives as long as someone who writes the file keeps it open: a closer
// removes it only when it is the last.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/journal_test_support.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

using Records = std::map<std::string, std::string>;

uint32_t referenceCrc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void appendRecord(std::vector<uint8_t>& journal, uint32_t salt, uint8_t kind, uint32_t offset, uint32_t length,
                  const std::vector<uint8_t>& payload) {
  uint8_t head[16] = {kind, 0, 0, 0};
  kv::putBE32(head + 4, offset);
  kv::putBE32(head + 8, length);
  std::vector<uint8_t> checked(4);
  kv::putBE32(checked.data(), salt);
  checked.insert(checked.end(), head, head + 12);
  checked.insert(checked.end(), payload.begin(), payload.end());
  kv::putBE32(head + 12, referenceCrc32(checked));
  journal.insert(journal.end(), head, head + 16);
  journal.insert(journal.end(), payload.begin(), payload.end());
}

bool insertAll(const std::string& path, uint32_t from, uint32_t to, Records& records) {
  const int32_t env = KVK_AllocEnv();
  const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  bool ok = h != -1;
  for (uint32_t n = from; ok && n < to; ++n) {
    const std::string key = kvtest::journalKey(n);
    const std::string data = kvtest::journalData(n, 1);
    ok = KVK_insert(h, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
    records[key] = data;
  }
  if (h != -1 && KVK_close(h) != 0) ok = false;
  KVK_DeAllocEnv(env);
  return ok;
}

TEST(JournalVersion1, IsReplayedAtOpenWhenItsRecordsCheck) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "first record damaged" : "whole journal");
    kvtest::TempDir dir;
    const std::string path = dir.file("v1.dat");
    const std::string host = dir.hostFile("v1.dat");
    ASSERT_TRUE(kv::createKeyedFile(path, kvtest::journalLayout(true)).ok());
    Records before;
    ASSERT_TRUE(insertAll(path, 0, 40, before));
    const std::vector<uint8_t> old = fileBytes(host);
    ASSERT_FALSE(old.empty());
    Records after = before;
    ASSERT_TRUE(insertAll(path, 40, 200, after));
    ASSERT_GT(fileBytes(host).size(), old.size());

    // What a writer killed half way through the second batch would have
    // left: the old length and the old bytes of the whole file.
    const uint32_t salt = 0x5A17C0DEu;
    std::vector<uint8_t> journal(32, 0);
    const char magic[] = "[Kvnjnl]";
    std::copy(magic, magic + 8, journal.begin());
    kv::putBE32(&journal[8], 1);
    kv::putBE32(&journal[12], salt);
    kv::putBE32(&journal[28], referenceCrc32(std::vector<uint8_t>(journal.begin(), journal.begin() + 28)));
    appendRecord(journal, salt, 2, 0, static_cast<uint32_t>(old.size()), {});
    appendRecord(journal, salt, 1, 0, static_cast<uint32_t>(old.size()), old);
    if (damaged) journal[32 + 12] ^= 0x01;  // the first record's check
    {
      std::ofstream out(kv::journalPath(host), std::ios::binary);
      out.write(reinterpret_cast<const char*>(journal.data()), static_cast<std::streamsize>(journal.size()));
    }

    Records read;
    int32_t error = 0;
    ASSERT_TRUE(kvtest::readAllRecords(path, read, error)) << error;
    // A record that does not check ends the journal: nothing before it.
    EXPECT_EQ(read, damaged ? after : before);
  }
}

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
