#include "kvfile32/keys/restricted_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/read_test_files.h"
#include "kvfile32/keys/restrict.h"
#include "kvfile32/keys/restrict_test_files.h"
#include "testing/record_fixture.h"
#include "testing/temp_dir.h"

// ---------------------------------------------------------------------------
// Restricted reads of real files.

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Crit;
using kvtest::criteriaBlock;

using kvtest::FixtureRecord;
using kvtest::OpenHandle;
using kvtest::RecordFixture;
using kvtest::TempDir;
using kvtest::bytesOf;

// Data fields joined by the default separator 0x8A.
std::string fields(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i == 0 ? "" : "\x8A") + parts[i];
  return s;
}

// Key area "K001" to "K008": the state in field 1, a name in field 2, a
// number in field 3 (K004 has only two fields).
const std::vector<std::pair<std::string, std::string>> kScan = {
    {"K001", fields({"NY", "alpha", "1"})},   {"K002", fields({"CA", "bravo", "2"})},
    {"K003", fields({"NY", "charlie", "3"})}, {"K004", fields({"TX", "delta"})},
    {"K005", fields({"NY", "echo", "5"})},    {"K006", fields({"NYC", "fox", "6"})},
    {"K007", fields({"CA", "golf", "7"})},    {"K008", fields({"NY", "hotel", "8"})},
};

const std::string kFF4 = "\xFF\xFF\xFF\xFF";

// What one restricted read gave: its result and error number, the key
// output as the key length output says, and the record bytes placed.
struct Call {
  int32_t result;
  int32_t error;
  std::string key;
  std::string record;
};

// Calls read with a key output of exactly the file's keyBufSize bytes and a
// stop key of exactly its size in heap buffers, so that the sanitizer build
// reports any write or read beyond them.
template <typename Read>
Call callWith(int32_t handle, const std::string& stop, int32_t stopLength, int32_t size, Read&& read) {
  OpenFile* description = KVK_deffh(handle);
  const size_t keyBufSize = description == reinterpret_cast<OpenFile*>(static_cast<intptr_t>(-1))
                                ? 16
                                : static_cast<size_t>(description->keyBufSize);
  std::vector<uint8_t> keyOut(keyBufSize, 0x55);
  std::vector<uint8_t> stopKey(stop.begin(), stop.end());
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1, '\x7F');
  uint8_t keyLength = 0x55;
  Call c;
  c.result = read(handle, size > 0 ? buffer.data() : nullptr, size, keyOut.data(), &keyLength,
                  stopKey.empty() ? nullptr : stopKey.data(), stopLength);
  c.error = KVK_geterrno();
  c.key.assign(reinterpret_cast<const char*>(keyOut.data()), std::min<size_t>(keyLength, keyOut.size()));
  if (c.result >= 0 && size > 0) c.record.assign(buffer.data(), static_cast<size_t>(std::min(c.result, size)));
  if (c.result == -2) c.record.assign(buffer.data(), static_cast<size_t>(size));
  if (c.result == -1) c.record.assign(buffer.data(), buffer.size());
  return c;
}

Call restricted(int32_t handle, int32_t flags, int32_t mode, const std::string& stop = std::string(),
                int32_t stopLength = -1, int32_t size = 300) {
  return callWith(handle, stop, stopLength >= 0 ? stopLength : static_cast<int32_t>(stop.size()), size,
                  [&](int32_t h, void* buffer, int32_t n, void* keyOut, uint8_t* keyLength, const void* stopKey,
                      int32_t stopLen) {
                    return KVK_RestrictedRead(h, buffer, n, flags, keyOut, keyLength, stopKey, stopLen, mode);
                  });
}

Call readFirst(int32_t handle, int32_t flags, const Bytes& criteria, const std::string& stop = std::string()) {
  std::vector<uint8_t> exact(criteria);
  return callWith(handle, stop, static_cast<int32_t>(stop.size()), 300,
                  [&](int32_t h, void* buffer, int32_t n, void* keyOut, uint8_t* keyLength, const void* stopKey,
                      int32_t stopLen) {
                    return KVK_read_FIRST(h, buffer, n, flags, keyOut, keyLength, stopKey, stopLen,
                                          exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()));
                  });
}

int32_t put(int32_t handle, int32_t slot, int32_t field, int32_t op, const std::string& value, int32_t offset = 0) {
  return KVK_PutRestrictInfo(handle, slot, field, offset, 0, op, value.c_str(), static_cast<int32_t>(value.size()));
}

int32_t seekBefore(int32_t handle) { return KVK_seek(handle, "", 0, 1); }

// The keys of a scan with read flags 2 from the position on: every accepted
// record's key, "stop" for a stop (key output of 0xFF bytes), and "#N" for
// the failure that ends it.
std::vector<std::string> scan(int32_t handle, int32_t mode, const std::string& stop = std::string()) {
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    const Call c = restricted(handle, 2, mode, stop);
    if (c.result == -1) {
      keys.push_back("#" + std::to_string(c.error));
      break;
    }
    if (c.key.compare(0, 1, "\xFF") == 0) {
      keys.push_back("stop");
      break;
    }
    keys.push_back(c.key);
  }
  return keys;
}

class RestrictedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.reset(new RecordFixture(dir_.file("scan.dat"), kvtest::dataBlockLayout()));
    ASSERT_TRUE(fixture_->ok());
    for (const auto& r : kScan) fixture_->addRecord(r.first, r.second);
    fixture_->finish(kvtest::TreeShape{3, 2});
  }
  std::string path() const { return fixture_->path(); }

  TempDir dir_;
  std::unique_ptr<RecordFixture> fixture_;
};

using Keys = std::vector<std::string>;

TEST_F(RestrictedReadTest, ModesDecideWhetherCriteriaApply) {
  OpenHandle h(path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY"), 0);
  const Keys all = {"K001", "K002", "K003", "K004", "K005", "K006", "K007", "K008", "#4"};
  const Keys newYork = {"K001", "K003", "K005", "K006", "K008", "#4"};
  struct Case {
    int32_t mode;
    Keys expected;
  } cases[] = {{0, all}, {1, all}, {3, all}, {4, all}, {2, newYork}, {6, newYork}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    seekBefore(h);
    EXPECT_EQ(scan(h, c.mode), c.expected);
  }

  // The accepted record is in the buffer, its key in the key output.
  seekBefore(h);
  const Call first = restricted(h, 2, 2);
  EXPECT_EQ(first.result, static_cast<int32_t>(kvtest::asRead("K001", kScan[0].second).size()));
  EXPECT_EQ(first.record, kvtest::asRead("K001", kScan[0].second));
  EXPECT_EQ(first.key, "K001");

  // KVK_read_ODBC never filters.
  seekBefore(h);
  const Call odbc = callWith(h, "", 0, 300, [](int32_t hh, void* b, int32_t n, void* k, uint8_t* kl, const void* s,
                                               int32_t sl) { return KVK_read_ODBC(hh, b, n, 2, k, kl, s, sl); });
  EXPECT_EQ(odbc.key, "K001");
  const Call odbc2 = callWith(h, "", 0, 300, [](int32_t hh, void* b, int32_t n, void* k, uint8_t* kl, const void* s,
                                                int32_t sl) { return KVK_read_ODBC(hh, b, n, 2, k, kl, s, sl); });
  EXPECT_EQ(odbc2.key, "K002");
}

TEST_F(RestrictedReadTest, CriteriaOnEveryFieldAndOperator) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int32_t, int32_t, std::string, int32_t>> slots;  // field, op, value, offset
    Keys expected;
  } cases[] = {
      {"key area from an offset", {{0, kOpAtLeast, "006", 1}}, {"K006", "K007", "K008", "#4"}},
      {"second field", {{2, kOpBelow, "d", 0}}, {"K001", "K002", "K003", "#4"}},
      {"third field as text", {{1, kOpNotEqual, "TX", 0}, {3, kOpAbove, "5", 0}}, {"K006", "K007", "K008", "#4"}},
      {"two slots", {{1, kOpEqual, "CA", 0}, {3, kOpNotEqual, "2", 0}}, {"K007", "#4"}},
      {"state prefix not NYC", {{1, kOpEqual, "NY", 0}, {1, kOpNotEqual, "NYC", 0}}, {"K001", "K003", "K005",
                                                                                      "K008", "#4"}},
      {"operator 0", {{1, kOpAlways, "ZZ", 0}}, {"K001", "K002", "K003", "K004", "K005", "K006", "K007", "K008",
                                                  "#4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenHandle h(path());
    int32_t slot = 0;
    for (const auto& s : c.slots) {
      ASSERT_EQ(KVK_PutRestrictInfo(h, slot++, std::get<0>(s), std::get<3>(s), 0, std::get<1>(s),
                                    std::get<2>(s).c_str(), static_cast<int32_t>(std::get<2>(s).size())),
                0);
    }
    seekBefore(h);
    EXPECT_EQ(scan(h, 2), c.expected);
  }
}

TEST_F(RestrictedReadTest, LaterCriteriaLeaveHigherSlotsInForce) {
  OpenHandle h(path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY"), 0);
  ASSERT_EQ(put(h, 1, 2, kOpAtLeast, "c"), 0);
  ASSERT_EQ(put(h, 2, 3, kOpBelow, "8"), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{"K003", "K005", "K006", "#4"}));

  // Two new criteria: the third of the earlier set still applies.
  ASSERT_EQ(put(h, 0, 1, kOpNotEqual, "TX"), 0);
  ASSERT_EQ(put(h, 1, 2, kOpAtLeast, "a"), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{"K001", "K002", "K003", "K005", "K006", "K007", "#4"}))
      << "slot 2 of the earlier set still rejects K008";

  // A slot of length 0 ends the list.
  ASSERT_EQ(KVK_PutRestrictInfo(h, 1, 2, 0, 0, kOpEqual, "", 0), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{"K001", "K002", "K003", "K005", "K006", "K007", "K008", "#4"}));

  // Slot -1 changes nothing for a file.
  EXPECT_EQ(put(h, -1, 1, kOpEqual, "CA"), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{"K001", "K002", "K003", "K005", "K006", "K007", "K008", "#4"}));

  // Slots are per open file: another handle of the same file has none.
  OpenHandle other(path());
  seekBefore(other);
  EXPECT_EQ(scan(other, 2).size(), 9u);
}

TEST_F(RestrictedReadTest, StopKeyEndsTheScan) {
  struct Case {
    const char* name;
    std::string stop;
    Keys expected;
  } cases[] = {
      {"a key below the last", "K004", {"K001", "K003", "stop"}},
      {"a key equal to a record's does not stop on it", "K005", {"K001", "K003", "K005", "stop"}},
      {"all 0xFF never stops", kFF4, {"K001", "K003", "K005", "K006", "K008", "#4"}},
      {"a prefix equal to every key", "K0", {"K001", "K003", "K005", "K006", "K008", "#4"}},
      {"no stop key", "", {"K001", "K003", "K005", "K006", "K008", "#4"}},
  };
  OpenHandle h(path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seekBefore(h);
    EXPECT_EQ(scan(h, 2, c.stop), c.expected);
  }

  // The stop returns the record it read, a key of 0xFF bytes ending in 0x00,
  // and keyLen of the current key as the key length.
  seekBefore(h);
  restricted(h, 2, 2, "K002");
  const Call stopped = restricted(h, 2, 2, "K002");
  EXPECT_EQ(stopped.result, static_cast<int32_t>(kvtest::asRead("K003", kScan[2].second).size()));
  EXPECT_EQ(stopped.record, kvtest::asRead("K003", kScan[2].second));
  EXPECT_EQ(stopped.key, kFF4);

  // Without criteria, or with mode 0, the stop key is not looked at.
  OpenHandle plain(path());
  seekBefore(plain);
  EXPECT_EQ(scan(plain, 2, "K002").size(), 9u);
  seekBefore(h);
  EXPECT_EQ(scan(h, 0, "K002").size(), 9u);
}

TEST_F(RestrictedReadTest, KeyOutputAndStopKeyStayWithinTheirBuffers) {
  // A stop length of 255 over a stop area of 241 bytes, as the server hands
  // it on when no stop key was sent; a key output of keyBufSize bytes.
  OpenHandle h(path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY"), 0);
  const int32_t keyBufSize = KVK_deffh(h)->keyBufSize;
  std::string area = "K002" + std::string(237, '\xFF');
  seekBefore(h);
  const Call first = restricted(h, 2, 2, area, 255);
  EXPECT_EQ(first.key, "K001");
  const Call stopped = restricted(h, 2, 2, area, 255);
  EXPECT_EQ(stopped.key, kFF4);

  std::vector<uint8_t> keyOut(static_cast<size_t>(keyBufSize), 0x55);
  std::vector<char> buffer(300);
  uint8_t keyLength = 0;
  seekBefore(h);
  ASSERT_GE(KVK_RestrictedRead(h, buffer.data(), 300, 2, keyOut.data(), &keyLength, area.data(), 255, 2), 0);
  ASSERT_GE(KVK_RestrictedRead(h, buffer.data(), 300, 2, keyOut.data(), &keyLength, area.data(), 255, 2), 0);
  std::vector<uint8_t> filled(static_cast<size_t>(keyBufSize) - 1, 0xFF);
  filled.push_back(0);
  EXPECT_EQ(keyOut, filled) << "the 0xFF fill ends within keyBufSize bytes";
  EXPECT_EQ(keyLength, 4);
}

TEST_F(RestrictedReadTest, FailuresEndTheReadWithMinusOne) {
  OpenHandle h(path());

  // A first read that fails is reported without testing anything: the
  // unknown operator of slot 0 is never met.
  ASSERT_EQ(put(h, 0, 1, 9, "NY"), 0);
  EXPECT_EQ(KVK_seek(h, "K9", 2, 1), -1);
  Call c = restricted(h, 2, 2);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, kErrEndOfFile);

  // The unknown operator met while testing.
  seekBefore(h);
  c = restricted(h, 2, 2);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, kErrRestrictOperator);

  // A field beyond the last separator: -1 at once, the error number as it
  // was (3 from the seek).
  ASSERT_EQ(put(h, 0, 4, kOpAlways, "x"), 0);
  EXPECT_EQ(seekBefore(h), -1);
  ASSERT_EQ(KVK_geterrno(), kErrInvalidKey);
  c = restricted(h, 2, 2);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, kErrInvalidKey);

  // A scan that rejects to the end fails with 4; the buffer holds the last
  // record read.
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "none"), 0);
  seekBefore(h);
  c = restricted(h, 2, 2);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.error, kErrEndOfFile);
  EXPECT_EQ(c.record.substr(0, kvtest::asRead("K008", kScan[7].second).size()), kvtest::asRead("K008", kScan[7].second));

  // Criteria stored with a bad offset or length fail the read loudly.
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY", -1), 0);
  seekBefore(h);
  EXPECT_EQ(restricted(h, 2, 2).error, kErrRecordOffset);
  ASSERT_EQ(KVK_PutRestrictInfo(h, 0, 1, 0, 0, kOpEqual, "NY", -7), 0);
  seekBefore(h);
  EXPECT_EQ(restricted(h, 2, 2).error, kErrLength);
}

TEST_F(RestrictedReadTest, InvalidHandlesAndSlotNumbers) {
  const uint8_t block[] = {0, 0, 0, 0, 0, 1};
  for (int32_t handle : {0, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(put(handle, 0, 1, kOpEqual, "NY"), -1);
    EXPECT_EQ(KVK_geterrno(), kErrBadHandle);
    Call c = restricted(handle, 2, 2);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.error, kErrBadHandle);
    EXPECT_EQ(c.key, "") << "the key length output is 0";
    char buffer[16];
    uint8_t keyLength = 9;
    EXPECT_EQ(KVK_read_ODBC(handle, buffer, 16, 2, nullptr, &keyLength, nullptr, 0), -1);
    EXPECT_EQ(KVK_geterrno(), kErrBadHandle);
    EXPECT_EQ(keyLength, 0);
    EXPECT_EQ(KVK_read_FIRST(handle, buffer, 16, 2, nullptr, nullptr, nullptr, 0, block, 6), -1);
    EXPECT_EQ(KVK_geterrno(), kErrBadHandle);
  }

  OpenHandle h(path());
  EXPECT_EQ(put(h, 49, 1, kOpEqual, "NY"), 0);
  EXPECT_EQ(put(h, 50, 1, kOpEqual, "NY"), -1);
  EXPECT_EQ(KVK_geterrno(), kErrFunctionCode);
  EXPECT_EQ(KVK_deffh(h)->restrictMax, 49);
}

TEST_F(RestrictedReadTest, RecordsThatDoNotFitAreFilteredOnWhatWasPlaced) {
  OpenHandle h(path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "NY"), 0);
  seekBefore(h);
  // Six bytes: the key area and "NY" (or "CA") fit; the result is -2.
  Call c = restricted(h, 2, 2, "", 0, 6);
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.record, "K001NY");
  c = restricted(h, 2, 2, "", 0, 6);
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.key, "K003");

  // A field beyond the bytes placed is missing.
  ASSERT_EQ(put(h, 0, 2, kOpAlways, "x"), 0);
  seekBefore(h);
  EXPECT_EQ(restricted(h, 2, 2, "", 0, 6).result, -1);
}

TEST_F(RestrictedReadTest, SlotsOfFiftyCriteria) {
  // Fifty criteria, every one met by K005 only at the end of the list.
  OpenHandle h(path());
  for (int32_t slot = 0; slot < 49; ++slot) ASSERT_EQ(put(h, slot, 1, kOpEqual, "NY"), 0);
  ASSERT_EQ(put(h, 49, 2, kOpEqual, "echo"), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{"K005", "#4"}));
}

// A criteria block of one criterion on field 1.
Bytes stateBlock(const std::string& state, const std::string& seekKey, int16_t keyNumber = 1) {
  return criteriaBlock({{1, 0, 0, kOpEqual, state}}, seekKey, keyNumber);
}

TEST_F(RestrictedReadTest, ReadFirstStoresSeeksAndReads) {
  OpenHandle h(path());

  // A good block: criteria stored, the seek finds K002, the current read
  // rejects it and goes on to K003.
  Call c = readFirst(h, 1, stateBlock("NY", "K002"));
  EXPECT_EQ(c.key, "K003");
  EXPECT_EQ(c.record, kvtest::asRead("K003", kScan[2].second));
  EXPECT_EQ(scan(h, 2), (Keys{"K005", "K006", "K008", "#4"})) << "the criteria stay for later reads";

  // A seek key that is not found leaves the position before it.
  c = readFirst(h, 2, stateBlock("CA", "K0"));
  EXPECT_EQ(c.key, "K002");

  // The stop key applies.
  c = readFirst(h, 2, stateBlock("CA", "K003"), "K005");
  EXPECT_EQ(c.key, kFF4) << "K007 is past the stop key";

  // N = 0: no filtering, even though criteria are stored.
  c = readFirst(h, 1, criteriaBlock({}, "K004", 1));
  EXPECT_EQ(c.key, "K004");
  EXPECT_EQ(c.record, kvtest::asRead("K004", kScan[3].second));

  // Physical order through the seek's key number -1000.
  c = readFirst(h, 2, criteriaBlock({}, "", -1000));
  EXPECT_EQ(c.key, std::string(4, '\0')) << "physical order keeps the position key clear";
  EXPECT_EQ(c.record, kvtest::asRead("K001", kScan[0].second));
}

TEST_F(RestrictedReadTest, ReadFirstRefusesBadBlocksBeforeStoringAnything) {
  OpenHandle h(path());
  ASSERT_EQ(readFirst(h, 1, stateBlock("NY", "K002")).key, "K003");
  const RestrictSlot& slot0 = KVK_deffh(h)->restrictSlots[0];

  const Bytes good = stateBlock("CA", "K001");
  Bytes wideSeek = criteriaBlock({{1, 0, 0, kOpEqual, "CA"}}, std::string(256, 'K'), 1);
  Bytes tooMany = criteriaBlock(std::vector<Crit>(51, Crit{1, 0, 0, kOpEqual, "CA"}), "K001", 1);
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"truncated in the value", Bytes(good.begin(), good.begin() + 11)},
      {"truncated in the seek key", Bytes(good.begin(), good.end() - 1)},
      {"seek key of 256 bytes", wideSeek},
      {"51 criteria", tooMany},
      {"nothing", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Call r = readFirst(h, 1, c.block);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, kErrLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot0.value)), "NY") << "criteria unchanged";
  }

  // Garbage: an error number or a read, never a crash or an access beyond
  // the block (the sanitizer build checks).
  std::mt19937 random(77);
  for (int round = 0; round < 300; ++round) {
    Bytes block(static_cast<size_t>(random() % 40), 0);
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    if (block.size() >= 2) putBE16(block.data(), static_cast<uint16_t>(random() % 3));
    const Call r = readFirst(h, 2, block);
    if (r.result == -1) {
      EXPECT_NE(r.error, 0);
    } else {
      EXPECT_TRUE(r.result > 0 || r.result == -2) << r.result;
    }
  }
}

TEST(RestrictedReadFiles, IndexedFileKeysAreTheRecordNumbers) {
  TempDir dir;
  const std::string path = dir.file("numbers.idx");
  std::vector<std::vector<uint8_t>> records;
  for (int n = 0; n < 5; ++n) records.push_back(bytesOf(n % 2 == 0 ? "even" : "odd!"));
  ASSERT_TRUE(kvtest::createIndexedFixture(path, 4, records));
  OpenHandle h(path);
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "odd!"), 0);
  ASSERT_EQ(KVK_seek(h, "2", 1, 0), 0);
  // Indexed files are never filtered.
  const Call c = restricted(h, 1, 2);
  EXPECT_EQ(c.record, "00000002even");
  EXPECT_EQ(c.key, "00000002");
  EXPECT_EQ(restricted(h, 2, 2).key, "00000003");
}

TEST(RestrictedReadFiles, KeyOnlyFileTestsItsKeyAsTheFirstField) {
  TempDir dir;
  RecordFixture fixture(dir.file("keys.dat"), kvtest::keyOnlyLayout());
  ASSERT_TRUE(fixture.ok());
  for (const char* key : {"A1", "B2", "A3", "C4"}) {
    FixtureRecord record;
    record.key = bytesOf(key);
    fixture.addRecord(record);
  }
  fixture.finish();
  OpenHandle h(fixture.path());
  ASSERT_EQ(put(h, 0, 1, kOpEqual, "A"), 0);
  seekBefore(h);
  EXPECT_EQ(scan(h, 2), (Keys{std::string("A1\0\0", 4), std::string("A3\0\0", 4), "#4"}));
  ASSERT_EQ(put(h, 0, 2, kOpEqual, "A"), 0);
  seekBefore(h);
  EXPECT_EQ(restricted(h, 2, 2).result, -1) << "no second field in a key";
}

TEST_F(RestrictedReadTest, CloseFreesTheValueBuffers) {
  // Every slot with a value, some stored twice (buffers replaced and
  // reused); the leak checker of the sanitizer build sees what close leaves.
  for (int round = 0; round < 3; ++round) {
    OpenHandle h(path());
    for (int32_t slot = 0; slot < kRestrictSlotCount; ++slot) {
      ASSERT_EQ(put(h, slot, 1, kOpEqual, std::string(static_cast<size_t>(slot + 1), 'v')), 0);
    }
    ASSERT_EQ(put(h, 3, 1, kOpEqual, std::string(300, 'w')), 0);
    ASSERT_EQ(KVK_PutRestrictInfo(h, 4, 1, 0, 0, kOpEqual, nullptr, -1), 0);
    EXPECT_EQ(readFirst(h, 1, stateBlock("NY", "K001")).key, "") << "slot 1 rejects every record";
  }
}

TEST_F(RestrictedReadTest, ThreadsScanTheirOwnHandlesWithTheirOwnCriteria) {
  // Two threads in two environments, each with its handle of the same file
  // and its criteria, scanning at the same time.
  auto worker = [&](const std::string& state, Keys* result) {
    const int32_t env = KVK_AllocEnv();
    const int32_t h = KVK_OpenExt(env, path().c_str(), nullptr, 0, 0);
    Keys seen;
    if (h > 0 && put(h, 0, 1, kOpEqual, state) == 0) {
      for (int round = 0; round < 40; ++round) {
        seekBefore(h);
        const Keys keys = scan(h, 2);
        if (round == 0) seen = keys;
        if (keys != seen) seen = {"differs in round " + std::to_string(round)};
      }
    }
    KVK_close(h);
    KVK_DeAllocEnv(env);
    *result = seen;
  };
  Keys newYork, california;
  std::thread a(worker, "NY", &newYork);
  std::thread b(worker, "CA", &california);
  a.join();
  b.join();
  EXPECT_EQ(newYork, (Keys{"K001", "K003", "K005", "K006", "K008", "#4"}));
  EXPECT_EQ(california, (Keys{"K002", "K007", "#4"}));
}

}  // namespace
}  // namespace kv