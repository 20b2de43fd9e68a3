#include "kvfile32/keys/restrict.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "open_file.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

int32_t raisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const KvError& e) {
    return e.number;
  }
  return 0;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const char* verdictName(RestrictVerdict v) {
  switch (v) {
    case RestrictVerdict::Accept:
      return "accept";
    case RestrictVerdict::Reject:
      return "reject";
    case RestrictVerdict::FieldMissing:
      return "missing";
  }
  return "?";
}

// An open file as far as the filter looks at it: a key area of 4 bytes,
// record data, the default separator 0x8A. The slots are freed at the end,
// so that the leak checker of the sanitizer build sees every value buffer
// given back.
class RestrictTest : public ::testing::Test {
 protected:
  RestrictTest() {
    file_.handle = 77;
    file_.keyLength = 4;
    file_.maxRecordLength = 200;
    file_.keyBufSize = 10;
    file_.fieldSeparator = kDefaultFieldSeparator;
  }
  ~RestrictTest() override { freeRestrictions(file_); }

  void store(int32_t slot, int32_t field, int32_t offset, int32_t op, const std::string& value, int32_t length = -2) {
    storeRestriction(file_, slot, field, offset, 0, op, value.data(),
                     length == -2 ? static_cast<int32_t>(value.size()) : length);
  }

  // Tests a record held in a heap buffer of exactly its size, so that the
  // sanitizer build reports any read past the bytes the read placed.
  RestrictVerdict test(const Bytes& record) {
    std::vector<uint8_t> exact(record);
    return testRestrictions(file_, exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()));
  }

  OpenFile file_{};
};

// Key area "K001", fields "NY", "ABC", "12", separated by 0x8A.
const Bytes kRecord = bytes("K001NY\x8A" "ABC\x8A" "12");

struct CriterionCase {
  const char* name;
  int32_t field;
  int32_t offset;
  int32_t op;
  std::string value;
  int32_t length;  // -2: the value's size
  RestrictVerdict expected;
};

TEST_F(RestrictTest, EachOperatorAndFieldLocation) {
  const RestrictVerdict A = RestrictVerdict::Accept, R = RestrictVerdict::Reject, M = RestrictVerdict::FieldMissing;
  const CriterionCase cases[] = {
      {"key area", 0, 0, kOpEqual, "K001", -2, A},
      {"key area with offset", 0, 1, kOpEqual, "001", -2, A},
      {"key area, other value", 0, 0, kOpEqual, "K002", -2, R},
      {"first field equal", 1, 0, kOpEqual, "NY", -2, A},
      {"first field not equal", 1, 0, kOpEqual, "NX", -2, R},
      {"op 2 on a difference", 1, 0, kOpNotEqual, "NX", -2, A},
      {"op 2 on equality", 1, 0, kOpNotEqual, "NY", -2, R},
      {"op 3, equal", 1, 0, kOpAtMost, "NY", -2, A},
      {"op 3, record below", 1, 0, kOpAtMost, "NZ", -2, A},
      {"op 3, record above", 1, 0, kOpAtMost, "NA", -2, R},
      {"op 4, equal", 1, 0, kOpBelow, "NY", -2, R},
      {"op 4, record below", 1, 0, kOpBelow, "NZ", -2, A},
      {"op 5, equal", 1, 0, kOpAtLeast, "NY", -2, A},
      {"op 5, record below", 1, 0, kOpAtLeast, "NZ", -2, R},
      {"op 6, record above", 1, 0, kOpAbove, "NX", -2, A},
      {"op 6, equal", 1, 0, kOpAbove, "NY", -2, R},
      {"op 0 whatever the value", 1, 0, kOpAlways, "ZZ", -2, A},
      {"second field", 2, 0, kOpEqual, "ABC", -2, A},
      {"second field with offset", 2, 1, kOpEqual, "BC", -2, A},
      {"third field", 3, 0, kOpEqual, "12", -2, A},
      {"a field beyond the last separator", 4, 0, kOpAlways, "", 1, M},
      {"digits compare as text: 12 below 9", 3, 0, kOpBelow, "9", -2, A},
      {"digits compare as text: 12 not above 9", 3, 0, kOpAbove, "9", -2, R},
      {"only `length` bytes count", 1, 0, kOpEqual, "NYQ", 2, A},
      {"value runs on over the separator", 1, 0, kOpEqual, "NY\x8A" "AB", -2, A},
      {"value longer than the record: record below", 3, 0, kOpBelow, "123", -2, A},
      {"value longer than the record: not equal", 3, 0, kOpEqual, "123", -2, R},
      {"offset past the record's end: below any value", 3, 10, kOpBelow, "A", -2, A},
      {"byte values compare unsigned", 1, 0, kOpBelow, "\xE9", -2, A},
  };
  for (const CriterionCase& c : cases) {
    SCOPED_TRACE(c.name);
    store(0, c.field, c.offset, c.op, c.value, c.length);
    EXPECT_STREQ(verdictName(test(kRecord)), verdictName(c.expected));
  }
}

TEST_F(RestrictTest, SearchStaysWithinThePlacedBytes) {
  // The read placed "K001NY"; a buffer that goes on (a separator, more
  // fields) beyond those bytes must not be looked at.
  const Bytes placed = bytes("K001NY");
  store(0, 2, 0, kOpAlways, "X");
  EXPECT_EQ(test(placed), RestrictVerdict::FieldMissing);
  Bytes longer = bytes("K001NY\x8A" "ABC");
  EXPECT_EQ(testRestrictions(file_, longer.data(), static_cast<int32_t>(placed.size())), RestrictVerdict::FieldMissing);

  // The bytes beyond the placed ones compare as the end of the string.
  store(0, 1, 0, kOpEqual, "NY\x8A");
  EXPECT_EQ(testRestrictions(file_, longer.data(), static_cast<int32_t>(placed.size())), RestrictVerdict::Reject);
  store(0, 1, 0, kOpEqual, "NY");
  EXPECT_EQ(test(placed), RestrictVerdict::Accept);

  // A record without any terminator and without separators: the fields
  // after the first are missing, the first compares up to the last byte.
  const Bytes solid(300, 'Q');
  store(0, 2, 0, kOpAlways, "Q");
  EXPECT_EQ(test(solid), RestrictVerdict::FieldMissing);
  store(0, 1, 0, kOpEqual, std::string(296, 'Q'));
  EXPECT_EQ(test(solid), RestrictVerdict::Accept);
  store(0, 1, 0, kOpBelow, std::string(297, 'Q'));
  EXPECT_EQ(test(solid), RestrictVerdict::Accept);

  // A record shorter than its key area: the data part is empty.
  store(0, 1, 0, kOpEqual, "A");
  EXPECT_EQ(test(bytes("K0")), RestrictVerdict::Reject);
  store(0, 1, 0, kOpBelow, "A");
  EXPECT_EQ(test(bytes("K0")), RestrictVerdict::Accept);
  // No bytes at all (a null buffer).
  EXPECT_EQ(testRestrictions(file_, nullptr, 50), RestrictVerdict::Accept);
}

TEST_F(RestrictTest, SeparatorSearchStopsAtAZeroByte) {
  const Bytes record = bytes(std::string("K001N\0Y\x8A" "AB", 10));
  store(0, 2, 0, kOpAlways, "X");
  EXPECT_EQ(test(record), RestrictVerdict::FieldMissing);
  // The comparison ends at the zero byte too.
  store(0, 1, 0, kOpBelow, "NY");
  EXPECT_EQ(test(record), RestrictVerdict::Accept);
}

TEST_F(RestrictTest, SeparatorFollowsTheFileFlags) {
  const Bytes commas = bytes("K001AA,BB\x8A" "CC");
  store(0, 2, 0, kOpEqual, "CC");
  EXPECT_EQ(test(commas), RestrictVerdict::Accept) << "0x8A without flags A bit 3";

  file_.flagsA = kFlagASeparatorByte;
  file_.fieldSeparator = ',';
  store(0, 2, 0, kOpEqual, "BB");
  EXPECT_EQ(test(commas), RestrictVerdict::Accept) << "the file's separator with bit 3";

  // A file whose fields carry lengths has no separator byte: only the key
  // area and the first field can be found.
  file_.flagsA = kFlagASeparatorByte | kFlagANoSeparator;
  file_.fieldSeparator = -1;
  EXPECT_EQ(test(bytes("K001AA\xFF" "BB")), RestrictVerdict::FieldMissing);
}

TEST_F(RestrictTest, KeyOnlyFileHasItsFirstFieldAtTheStart) {
  file_.maxRecordLength = 0;
  store(0, 1, 0, kOpEqual, "K001");
  EXPECT_EQ(test(bytes("K001")), RestrictVerdict::Accept);
  store(0, 0, 2, kOpEqual, "01");
  EXPECT_EQ(test(bytes("K001")), RestrictVerdict::Accept);
  store(0, 2, 0, kOpAlways, "X");
  EXPECT_EQ(test(bytes("K001")), RestrictVerdict::FieldMissing);
}

TEST_F(RestrictTest, EmptinessTestOfLengthMinusOne) {
  struct Case {
    const char* name;
    Bytes record;
    int32_t field;
    int32_t op;
    RestrictVerdict expected;
  } cases[] = {
      {"empty field, equal", bytes("K001NY\x8A\x8A" "12"), 2, kOpEqual, RestrictVerdict::Accept},
      {"empty field, not equal", bytes("K001NY\x8A\x8A" "12"), 2, kOpNotEqual, RestrictVerdict::Reject},
      {"field with bytes, equal", bytes("K001NY\x8A" "AB"), 2, kOpEqual, RestrictVerdict::Reject},
      {"field with bytes, above", bytes("K001NY\x8A" "AB"), 2, kOpAbove, RestrictVerdict::Accept},
      {"last field empty at the record's end", bytes("K001NY\x8A"), 2, kOpEqual, RestrictVerdict::Accept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeRestriction(file_, 0, c.field, 0, 0, c.op, nullptr, kRestrictEmptyTest);
    EXPECT_EQ(test(c.record), c.expected);
    // The slot stays as stored: the second test gives the same answer.
    EXPECT_EQ(test(c.record), c.expected);
    EXPECT_EQ(file_.restrictSlots[0].length, kRestrictEmptyTest);
    EXPECT_EQ(file_.restrictSlots[0].capacity, kRestrictEmptyTestCapacity);
  }
}

TEST_F(RestrictTest, SlotsAreTestedInOrderUntilAnEmptySlot) {
  store(0, 1, 0, kOpEqual, "NY");
  store(1, 2, 0, kOpEqual, "ABC");
  store(2, 3, 0, kOpEqual, "99");
  EXPECT_EQ(test(kRecord), RestrictVerdict::Reject) << "slot 2 fails";

  // A later, shorter set of criteria leaves slot 2 in force ...
  store(0, 1, 0, kOpEqual, "NY");
  store(1, 2, 0, kOpEqual, "ABC");
  EXPECT_EQ(file_.restrictMax, 2);
  EXPECT_EQ(test(kRecord), RestrictVerdict::Reject);

  // ... unless a slot of length 0 ends the list before it.
  store(1, 2, 0, kOpEqual, "", 0);
  EXPECT_EQ(test(kRecord), RestrictVerdict::Accept);

  // The first slot that fails decides; later ones are not looked at, not
  // even one with an unknown operator.
  store(1, 1, 0, kOpEqual, "XX");
  store(2, 1, 0, 99, "NY");
  EXPECT_EQ(test(kRecord), RestrictVerdict::Reject);
}

TEST_F(RestrictTest, BadSlotsFailTheTestWithAnErrorNumber) {
  struct Case {
    const char* name;
    int32_t field;
    int32_t offset;
    int32_t op;
    int32_t length;
    int32_t error;
  } cases[] = {
      {"operator 7", 1, 0, 7, 2, kErrRestrictOperator},
      {"operator -1", 1, 0, -1, 2, kErrRestrictOperator},
      {"negative offset", 1, -3, kOpEqual, 2, kErrRecordOffset},
      {"negative field", -1, 0, kOpEqual, 2, kErrRecordOffset},
      {"length -2", 1, 0, kOpEqual, -2, kErrLength},
      {"length above the maximum", 1, 0, kOpEqual, kRestrictMaxValueLength + 1, kErrLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedBy([&] { storeRestriction(file_, 0, c.field, c.offset, 0, c.op, "NY", c.length); }), 0);
    EXPECT_EQ(raisedBy([&] { test(kRecord); }), c.error);
  }
}

TEST_F(RestrictTest, StoreCopiesTheValueBounded) {
  // At most `length` bytes, and no further than the value's first 0x00.
  storeRestriction(file_, 3, 1, 0, 5, kOpEqual, "ABCDEF", 4);
  const RestrictSlot& s = file_.restrictSlots[3];
  EXPECT_EQ(s.handle, 77);
  EXPECT_EQ(s.reserved, 5);
  EXPECT_EQ(s.capacity, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.value), 5), std::string("ABCD\0", 5));
  EXPECT_EQ(file_.restrictMax, 3);

  storeRestriction(file_, 3, 1, 0, 0, kOpEqual, "AB\0CD", 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.value), 6), std::string("AB\0\0\0\0", 6));
  EXPECT_EQ(s.capacity, 6) << "a buffer too small is replaced";

  // A buffer that is large enough stays and is cleared.
  storeRestriction(file_, 3, 1, 0, 0, kOpEqual, "Z", 1);
  EXPECT_EQ(s.capacity, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.value), 6), std::string("Z\0\0\0\0\0", 6));

  // A null value is empty; restrictMax only grows.
  storeRestriction(file_, 1, 1, 0, 0, kOpEqual, nullptr, 3);
  EXPECT_EQ(file_.restrictSlots[1].value[0], 0);
  EXPECT_EQ(file_.restrictMax, 3);
}

TEST_F(RestrictTest, SlotNumbers) {
  EXPECT_EQ(raisedBy([&] { store(49, 1, 0, kOpEqual, "A"); }), 0);
  EXPECT_EQ(file_.restrictMax, 49);
  for (int32_t slot : {50, -2, 1000, INT32_MIN}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(raisedBy([&] { store(slot, 1, 0, kOpEqual, "A"); }), kErrFunctionCode);
  }
  EXPECT_EQ(file_.restrictMax, 49);

  // Slot -1 changes nothing for a file.
  store(0, 1, 0, kOpEqual, "NY");
  EXPECT_EQ(raisedBy([&] { store(-1, 2, 0, kOpEqual, "X"); }), 0);
  EXPECT_EQ(file_.restrictSlots[0].field, 1);
  EXPECT_EQ(file_.restrictMax, 49);

  freeRestrictions(file_);
  EXPECT_EQ(file_.restrictSlots, nullptr);
  EXPECT_EQ(file_.restrictMax, 0);
  EXPECT_EQ(test(kRecord), RestrictVerdict::Accept);
}

TEST_F(RestrictTest, RestrictionModes) {
  struct Case {
    int32_t mode;
    bool applies;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, false}, {6, true}, {7, false}};
  EXPECT_FALSE(restrictionsApply(file_, 77, 2)) << "no slot stored";
  store(0, 1, 0, kOpEqual, "NY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(restrictionsApply(file_, 77, c.mode), c.applies);
  }
  EXPECT_FALSE(restrictionsApply(file_, 78, 2)) << "slot 0 stored through another handle";
}

TEST(RestrictOperators, EveryOperatorOnEverySign) {
  struct Case {
    int32_t op;
    bool below, equal, above;
  } cases[] = {
      {kOpAlways, true, true, true},    {kOpEqual, false, true, false}, {kOpNotEqual, true, false, true},
      {kOpAtMost, true, true, false},   {kOpBelow, true, false, false}, {kOpAtLeast, false, true, true},
      {kOpAbove, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(restrictOperatorMet(c.op, -5), c.below);
    EXPECT_EQ(restrictOperatorMet(c.op, 0), c.equal);
    EXPECT_EQ(restrictOperatorMet(c.op, 9), c.above);
  }
  EXPECT_EQ(raisedBy([] { restrictOperatorMet(7, 0); }), kErrRestrictOperator);
}

TEST(RestrictCompare, BoundedStringComparison) {
  const uint8_t value[] = {'A', 'B', 'C', 0};
  struct Case {
    const char* name;
    std::string record;
    int32_t available;
    int32_t length;
    int sign;
  } cases[] = {
      {"equal", "ABC", 3, 3, 0},
      {"first difference decides", "ABD", 3, 3, 1},
      {"unsigned bytes", "AB\x80", 3, 3, 1},
      {"record ends early", "AB", 2, 3, -1},
      {"length cuts the comparison", "ABX", 3, 2, 0},
      {"value ends first: record above", "ABCD", 4, 10, 1},
      {"zero in both ends with equality", std::string("ABC\0Z", 5), 5, 10, 0},
      {"no bytes available", "", 0, 3, -1},
      {"length 0 is equal", "ZZZ", 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> exact(c.record.begin(), c.record.end());
    const int32_t r =
        compareRestrictValue(exact.empty() ? nullptr : exact.data(), c.available, value, c.length);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

}  // namespace
}  // namespace kv
