// The numbered-record write of indexed files: record numbers, appending,
// limits, and appends of two processes at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/lock_holder.h"
#include "platform/process.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Tests numbered-record writes through the public calls, reading the records and the header's
// count straight from the file. The helpers rest on the fixed layout: record n lies at 512 + n x
// 16, and put returns 0 or the error number. Single-process tests cover which numbers are accepted
// and where a write leaves the position. The last two bring in a second process, one to hold the
// header lock, the other to race for the next number.
constexpr int32_t kLength = 16;

class IndexedWrite : public WriteTest {
 protected:
  int32_t put(const std::string& number, const std::string& data) {
    const int32_t r = KVK_write(handle_, data.data(), static_cast<int32_t>(data.size()),
                                number.empty() ? nullptr : number.data(), static_cast<int32_t>(number.size()));
    return r == 0 ? 0 : error();
  }
  std::string record(uint32_t n) {
    const std::vector<uint8_t> bytes = fileBytes(path_, 512 + n * kLength, kLength);
    return std::string(bytes.begin(), bytes.end());
  }
  int32_t count() { return header(kv::kIdxHighestRecord); }
};

TEST_F(IndexedWrite, NumbersNameRecordsAndTheNextOneAppends) {
  createIndexed(kLength, 4);
  struct Case {
    const char* number;
    const char* data;
    int32_t error;
    int32_t countAfter;
  } cases[] = {
      {"", "record zero", 0, 1},             // no key is record 0
      {"1", "record one", 0, 2},             // the next number appends
      {"00000003", "three", 4, 2},           // beyond the next one
      {"2", "record two", 0, 3},
      {"0", "zero again", 0, 3},             // an existing record is rewritten
      {"1a", "x", 6, 3},
      {" 3", "x", 6, 3},
      {"3", "record three", 0, 4},
      {"4", "x", 24, 4},                     // the limit of 4 records
      {"123456789", "x", 12, 4},             // more digits than the key holds
  };
  // The cases run in order on one file, each relying on the count before it. "4" equals the count
  // of 4, so it is not beyond the end and meets the record limit instead.
  for (const Case& c : cases) {
    EXPECT_EQ(put(c.number, c.data), c.error) << c.number;
    EXPECT_EQ(count(), c.countAfter) << c.number;
  }
  // The rewrite clears the whole record first, so the last letter of the longer "record zero" is
  // gone.
  EXPECT_EQ(record(0), std::string("zero again") + std::string(6, '\0'));
  EXPECT_EQ(record(3), std::string("record three") + std::string(4, '\0'));
  EXPECT_EQ(put("2", std::string(kLength + 1, 'x')), 13) << "longer than a record";
  EXPECT_EQ(KVK_ExtWrite(handle_, "x", 1, "2", 1, 3, 5), -1);
  EXPECT_EQ(error(), 32) << "no offsets in indexed files";
  EXPECT_EQ(KVK_remove(handle_, "2", 1), -1);
  EXPECT_EQ(error(), 18);
}

TEST_F(IndexedWrite, WritePositionsOnTheRecord) {
  createIndexed(kLength);
  ASSERT_EQ(put("0", "a"), 0);
  ASSERT_EQ(put("1", "b"), 0);
  // Rewriting record 0 moves the position back from 1, so the read below finds record 1 as the
  // next.
  ASSERT_EQ(put("0", "c"), 0);
  EXPECT_EQ(KVK_getpos(handle_), 0);
  char buffer[8 + kLength];
  ASSERT_EQ(KVK_read(handle_, buffer, sizeof buffer, 2), 8 + kLength) << "the record number, then the record";
  EXPECT_EQ(std::string(buffer, 9), "00000001b");
}

// Appending reads the count and writes it back one higher; the header lock
// keeps any other writer out in between.
TEST_F(IndexedWrite, AppendTakesTheHeaderLock) {
  createIndexed(kLength);
  ASSERT_EQ(put("0", "a"), 0);
  {
    LockHolder holder(dir_, "lock", path_, {"0x80000100", "1"});
    ASSERT_EQ(holder.status(), "1");
    ASSERT_EQ(KVK_CheckLock(9), 1);  // a busy header fails at once
    EXPECT_EQ(put("1", "b"), 38);
    // The lock is taken before the count is read, so a refused append leaves it alone.
    EXPECT_EQ(count(), 1);
  }
  EXPECT_EQ(put("1", "b"), 0);
  EXPECT_EQ(count(), 2);
  // Puts back the value the first call returned; the call takes no handle, so the setting is not
  // tied to this file.
  KVK_CheckLock(1);
}

TEST_F(IndexedWrite, TwoProcessesAppendingNeverLoseTheCount) {
  createIndexed(kLength);
  ASSERT_EQ(KVK_close(handle_), 0);
  // The handle is closed, so it must not be used again when the test ends.
  handle_ = 0;
  const int kWrites = 1000;
  const std::string out1 = dir_.file("append1.txt");
  const std::string out2 = dir_.file("append2.txt");
  kvp::Process p1 = kvp::startProcess(helperProgram("indexed_append"), {path_, std::to_string(kWrites), "one:", out1});
  kvp::Process p2 = kvp::startProcess(helperProgram("indexed_append"), {path_, std::to_string(kWrites), "two:", out2});
  ASSERT_NE(p1.handle, 0);
  ASSERT_NE(p2.handle, 0);
  EXPECT_EQ(kvp::waitProcess(p1), 0);
  EXPECT_EQ(kvp::waitProcess(p2), 0);
  const std::vector<uint8_t> t1 = fileBytes(out1);
  const std::vector<uint8_t> t2 = fileBytes(out2);
  const long highest = std::max(std::atol(std::string(t1.begin(), t1.end()).c_str()),
                                std::atol(std::string(t2.begin(), t2.end()).c_str()));
  const int32_t finalCount = count();
  // Numbers start at 0, so a highest record of 1499 needs a count of at least 1500.
  EXPECT_GT(finalCount, highest) << "every record a writer appended is counted";
  // One writer's numbers rise with each write, so it alone brings the count to 1000. The sum of
  // 2000 is not certain: when both read the same count, the later write rewrites the record the
  // earlier one appended.
  EXPECT_GE(finalCount, kWrites) << "each write found the count of the one before it";
  // Either tag will do, since a lost race decides whose record stays, but a gap would have
  // neither.
  for (int32_t n = 0; n < finalCount; ++n) {
    const std::string r = record(static_cast<uint32_t>(n));
    EXPECT_TRUE(r.rfind("one:", 0) == 0 || r.rfind("two:", 0) == 0) << "record " << n << " is missing";
  }
}

}  // namespace
}  // namespace kvtest
