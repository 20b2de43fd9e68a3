/*
 * Exercises the criteria block reader with well-formed blocks, with blocks cut short at each
 * length, with counts and lengths at and past their limits, and with random bytes. Nearly every
 * case goes through readExact, which copies the block into a buffer of its own, turns a raised
 * error into a number and, on success, checks that the returned pointers stay inside that copy.
 * Those pointers live only as long as the copy, so a test that looks at key or value bytes has to
 * keep the buffer itself.
 */
#include "kvfile32/keys/criteria_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/restrict.h"
#include "kvfile32/keys/restrict_test_files.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Crit;
using kvtest::criteriaBlock;

// Returns the number of the KvError that `call` raises, or 0 when it returns normally. An
// exception of another type is not caught and fails the test.
int32_t raisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const KvError& e) {
    return e.number;
  }
  return 0;
}

// Reads the first `length` bytes of a block from a heap buffer of exactly
// that size, so that the sanitizer build reports any read past its end;
// returns the error raised. `out` points into `exact`, which the caller keeps.
int32_t readExact(const Bytes& block, size_t length, CriteriaBlock& out, Bytes& exact) {
  exact.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
  const int32_t error = raisedBy([&] {
    // An empty block is passed as a null pointer, which the reader answers with the same error as
    // a block too short for its count.
    readCriteriaBlock(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()), out);
  });
  // After an error `out` may be filled only in part, so its pointers are looked at only on
  // success.
  if (error == 0) {
    // Everything read points into the block.
    const uint8_t* begin = exact.data();
    // `end` itself is allowed, because an empty value or seek key at the end of the block points
    // just past the last byte.
    const uint8_t* end = begin + exact.size();
    for (int32_t i = 0; i < out.count; ++i) {
      EXPECT_GE(out.criteria[i].value, begin);
      EXPECT_LE(out.criteria[i].value + out.criteria[i].length, end);
    }
    EXPECT_GE(out.seekKey, begin);
    EXPECT_LE(out.seekKey + out.seekKeyLength, end);
  }
  return error;
}

// For callers that need only the error, the count or the lengths: the copy is gone on return, so
// the pointers in `out` must not be followed.
int32_t readExact(const Bytes& block, size_t length, CriteriaBlock& out) {
  Bytes exact;
  return readExact(block, length, out, exact);
}

TEST(CriteriaBlock, GoodBlockReadsEveryPart) {
  const Bytes block = criteriaBlock({{1, 0, 9, kOpEqual, "NY"}, {-1, -2, 0, 6, ""}}, "K0", -1000);
  CriteriaBlock out;
  // Has to outlive the checks below, which read value and key bytes through `out`.
  Bytes storage;
  ASSERT_EQ(readExact(block, block.size(), out, storage), 0);
  ASSERT_EQ(out.count, 2);
  EXPECT_EQ(out.criteria[0].field, 1);
  EXPECT_EQ(out.criteria[0].reserved, 9);
  EXPECT_EQ(out.criteria[0].op, kOpEqual);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.criteria[0].value), 2), "NY");
  EXPECT_EQ(out.criteria[1].field, -1) << "numbers are signed";
  EXPECT_EQ(out.criteria[1].offset, -2);
  EXPECT_EQ(out.criteria[1].length, 0);
  EXPECT_EQ(out.seekKeyNumber, -1000);
  EXPECT_EQ(out.seekKeyLength, 2);
  EXPECT_EQ(std::memcmp(out.seekKey, "K0", 2), 0);

  // Bytes after the seek key are not looked at.
  Bytes longer = block;
  longer.resize(block.size() + 40, 0xEE);
  EXPECT_EQ(readExact(longer, longer.size(), out), 0);
  EXPECT_EQ(out.seekKeyLength, 2);
}

TEST(CriteriaBlock, EveryTruncationFailsWithLength) {
  const Bytes block = criteriaBlock({{1, 0, 0, kOpEqual, "NY"}, {2, 3, 0, kOpBelow, "ABC"}}, "KEY1", 1);
  // The block ends with its last seek key byte, so each shorter prefix cuts into some part. The
  // full size is left out because it would succeed.
  for (size_t n = 0; n < block.size(); ++n) {
    SCOPED_TRACE(n);
    CriteriaBlock out;
    EXPECT_EQ(readExact(block, n, out), kErrLength);
  }
}

TEST(CriteriaBlock, LimitsOfCountAndSeekKey) {
  struct Case {
    const char* name;
    Bytes block;
    int32_t error;
  };
  const std::vector<Crit> fifty(50, Crit{1, 0, 0, kOpEqual, "A"});
  std::vector<Crit> fiftyOne(51, Crit{1, 0, 0, kOpEqual, "A"});
  // The limits are tested in pairs, the last accepted value beside the first refused one: 50 and
  // 51 criteria, 255 and 256 key bytes.
  const Case cases[] = {
      {"50 criteria", criteriaBlock(fifty, "K", 1), 0},
      {"51 criteria", criteriaBlock(fiftyOne, "K", 1), kErrLength},
      {"seek key of 255 bytes", criteriaBlock({}, std::string(255, 'k'), 1), 0},
      {"seek key of 256 bytes", criteriaBlock({}, std::string(256, 'k'), 1), kErrLength},
      {"seek key of 65535 bytes announced", criteriaBlock({}, "k", 1, -1, 65535), kErrLength},
      {"empty seek key", criteriaBlock({{1, 0, 0, 1, "AB"}}, "", 1), 0},
      {"count beyond the criteria present", criteriaBlock({{1, 0, 0, 1, "AB"}}, "", 1, 3), kErrLength},
      {"empty block", Bytes{}, kErrLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CriteriaBlock out;
    EXPECT_EQ(readExact(c.block, c.block.size(), out), c.error);
  }
  // A value length that points past the end of the block.
  Bytes bad = criteriaBlock({{1, 0, 0, 1, "AB"}}, "", 1);
  // The value length of the first criterion follows the 2-byte count and four 2-byte numbers,
  // hence offset 2 + 8 = 10. It now announces 65535 bytes.
  putBE16(bad.data() + 2 + 8, 0xFFFF);
  CriteriaBlock out;
  EXPECT_EQ(readExact(bad, bad.size(), out), kErrLength);
  EXPECT_EQ(raisedBy([&] { readCriteriaBlock(nullptr, 100, out); }), kErrLength);
  EXPECT_EQ(raisedBy([&] { readCriteriaBlock(bad.data(), -1, out); }), kErrLength);
}

TEST(CriteriaBlock, GarbageNeverReadsOutsideTheBlock) {
  // The fixed seed makes each run produce the same blocks, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    Bytes block(static_cast<size_t>(random() % 64), 0);
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    // Small counts and lengths now and then, so that some blocks go deep.
    if (block.size() >= 2 && round % 2 == 0) putBE16(block.data(), static_cast<uint16_t>(random() % 4));
    // Offset 10 is again the first value length. A length of 0 to 7 often fits into the block,
    // which lets the reader go on to the next part; the size test keeps both bytes of the number
    // inside the block.
    if (block.size() >= 12 && round % 3 == 0) putBE16(block.data() + 10, static_cast<uint16_t>(random() % 8));
    CriteriaBlock out;
    const int32_t error = readExact(block, block.size(), out);
    EXPECT_TRUE(error == 0 || error == kErrLength) << error;
  }
}

}  // namespace
}  // namespace kv
