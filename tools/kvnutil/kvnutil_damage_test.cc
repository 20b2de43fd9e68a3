// Damaged files: check finds the damage, rebuild makes the file sound with
// every record kept, and rebuild refuses a file another process has open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/lock_holder.h"
#include "platform/process.h"
#include "tools/kvnutil/kvnutil_test_support.h"

namespace kvnutil_test {
namespace {

// Enough records for trees of more than one level and many data blocks.
constexpr int kRecords = 3000;

// Builds files with thousands of records, damages them in a controlled way and checks that the
// tool reports the damage and repairs it. The fixture loads a fresh file for each test and keeps
// its dumps in key order as the reference. Most of the damage tests then alter the file and call
// expectFoundAndRepaired, which runs check, rebuild and check again and compares with that
// reference. Separate tests cover a rebuild that would lose records, a file held open by another
// process, segment files and the exit status of the real program.
std::string customerRecords(int count = kRecords) {
  static const char* const kCities[] = {"Lyon", "Zürich", "Milano", "Brno", "Cork", "Uppsala"};
  std::string text;
  char line[160];
  for (int i = 0; i < count; ++i) {
    // Multiplying by the prime 7919 scatters the names: with 3000 records, number 1 gets "Name
    // 01919". As 7919 shares no factor with 3000 or 8000, each name number occurs exactly once, so
    // key and name order differ and one name picks out one record.
    std::snprintf(line, sizeof line, "{\"key\":\"C%05d\",\"fields\":[\"Name %05d\",\"%s\",\"%d.%02d\"]}\n", i,
                  (i * 7919) % count, kCities[i % 6], i % 977, i % 100);
    text += line;
  }
  return text;
}

std::string orderRecords() {
  std::string text;
  char line[160];
  for (int i = 0; i < kRecords; ++i) {
    // Customer numbers repeat every 50 records, so C0017 belongs to 60 of the 3000 orders. Record
    // 17 becomes C0017, 20241017 and 17.00.
    std::snprintf(line, sizeof line, "{\"fields\":[\"000000\",\"C%04d\",\"2024%04d\",\"%d.00\"]}\n", i % 50,
                  1000 + i % 300, i);
    text += line;
  }
  return text;
}

struct DamageCase {
  const char* name;
  const char* layout;
  // Tests that need block maps or data blocks skip themselves when this is false.
  bool dataBlocks;
  const char* password;
  // The dumps run over keys 0 to keys - 1, so this must match the layout.
  int32_t keys;
  int32_t key;        // the key whose entry is removed
  const char* value;  // a value of that key that the file holds
};

// GoogleTest finds this by name and prints the case's name in its messages.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The values are spelled as the key holds them, not as loaded: "Name 00017" is upper case in one
// layout and lower case in the other.
const DamageCase kCases[] = {
    {"DataBlocks", "customers.json", true, "", 4, 1, "NAME 00017"},
    {"DirectRecords", "orders-direct.json", false, "", 2, 1, "C0017"},
    {"Enciphered", "protected.json", true, "Pay2024", 2, 1, "name 00017"},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  // Runs before each test, so damage done by one never reaches the next.
  void SetUp() override {
    const DamageCase& c = GetParam();
    file_ = dir_.hostFile("damaged.dat");
    ASSERT_EQ(run({"create", file_, "--layout", layoutFile(c.layout)}).status, 0);
    std::string records = std::string(c.layout) == "orders-direct.json" ? orderRecords() : customerRecords();
    if (std::string(c.layout) == "protected.json") {
      // Two fields: a name and a salary.
      std::string two;
      char line[120];
      for (int i = 0; i < kRecords; ++i) {
        std::snprintf(line, sizeof line, "{\"key\":\"E%05d\",\"fields\":[\"Name %05d\",\"%d\"]}\n", i,
                      (i * 7919) % kRecords, i * 3);
        two += line;
      }
      records = two;
    }
    RunResult loaded = run({"load", file_, "--transaction", "500"}, records);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // The reference must be taken before any damage. The two assertions after it make sure that it
    // is complete and that the file starts out sound, so a later report can come only from the
    // damage.
    before_ = dumps();
    ASSERT_EQ(std::count(before_[0].begin(), before_[0].end(), '\n'), kRecords);
    ASSERT_EQ(run({"check", file_}).status, 0);
  }

  // Adds the password where the case has one, except for info, which does not need it. args must
  // not be empty because its first element is read.
  RunResult run(const std::vector<std::string>& args, const std::string& input = std::string()) {
    std::vector<std::string> all = args;
    if (GetParam().password[0] != '\0' && args[0] != "info") {
      all.push_back("--password");
      all.push_back(GetParam().password);
    }
    return runTool(all, input);
  }

  std::vector<std::string> dumps() {
    std::vector<std::string> d;
    // The status is deliberately not checked: a dump of a damaged file may fail or come out short,
    // and the caller compares the text.
    for (int32_t k = 0; k < GetParam().keys; ++k) d.push_back(run({"dump", file_, "--key", std::to_string(k)}).out);
    return d;
  }

  // check reports the damage (status 1, naming `what`), rebuild repairs it
  // and every record is there again in every key's order.
  void expectFoundAndRepaired(const std::string& what) {
    RunResult damaged = run({"check", file_});
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    EXPECT_NE(damaged.out.find(what), std::string::npos) << damaged.out;
    RunResult rebuilt = run({"rebuild", file_});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    RunResult sound = run({"check", file_});
    EXPECT_EQ(sound.status, 0) << sound.out;
    EXPECT_EQ(dumps(), before_);
    RunResult info = runTool({"info", file_, "--json"});
    // Relies on the indented JSON of info, which puts one space after the colon.
    EXPECT_NE(info.out.find("\"records\": " + std::to_string(kRecords)), std::string::npos) << info.out;
  }

  kvtest::TempDir dir_;
  std::string file_;
  std::vector<std::string> before_;
};

TEST_P(DamageTest, RemovedKeyEntryIsFoundAndRebuilt) {
  ASSERT_TRUE(removeKeyEntry(file_, GetParam().password, GetParam().key, GetParam().value));
  // Shows that the removed entry really changes a dump, so the comparison after the repair means
  // something.
  EXPECT_NE(dumps(), before_);
  expectFoundAndRepaired("missing key");
}

TEST_P(DamageTest, RecordCountOffIsFoundAndRebuilt) {
  // The header now claims 3003 records, while the file still holds 3000.
  ASSERT_TRUE(shiftHeaderField(file_, kv::kHdrRecordCount, 3));
  expectFoundAndRepaired("record count");
}

TEST_P(DamageTest, ChangedBlockMapEntryIsFoundAndRebuilt) {
  if (!GetParam().dataBlocks) GTEST_SKIP() << "no block maps without data blocks";
  // true alters only a block map entry and leaves the records recoverable; the next test passes
  // false to spoil the block itself.
  ASSERT_TRUE(damageDataBlock(file_, true));
  expectFoundAndRepaired("block map");
}

TEST_P(DamageTest, RebuildThatWouldLoseRecordsWaitsForForce) {
  if (!GetParam().dataBlocks) GTEST_SKIP() << "no data blocks";
  // A data block that no longer reads as one: its records are gone from
  // the scan while the primary key still names them.
  ASSERT_TRUE(damageDataBlock(file_, false));
  RunResult refused = run({"rebuild", file_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the primary key names " + std::to_string(kRecords) + " records"), std::string::npos)
      << refused.err;
  // The refusal must leave the file as it was, still damaged, with no half-made new file beside
  // it.
  EXPECT_EQ(run({"check", file_}).status, 1);
  EXPECT_FALSE(kvp::fileExists(kvp::fromHostPath(file_ + ".kvnutil-new")));
  RunResult forced = run({"rebuild", file_, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(run({"check", file_}).status, 0);
  const std::string after = run({"dump", file_}).out;
  const auto records = std::count(after.begin(), after.end(), '\n');
  // A forced rebuild keeps what can still be read: some records are lost with the block, but not
  // all.
  EXPECT_GT(records, 0);
  EXPECT_LT(records, kRecords);
}

TEST_P(DamageTest, RebuildRefusesWhileAnotherProcessHasTheFileOpen) {
  const std::string ready = dir_.hostFile("peer-ready");
  const std::string release = dir_.hostFile("peer-release");
  kvp::Process peer = kvp::startProcess(kvtest::helperProgram("open_peer"),
                                        {kvp::fromHostPath(file_), "0", kvp::fromHostPath(ready),
                                         kvp::fromHostPath(release)});
  ASSERT_NE(peer.handle, 0);
  // Waiting for the marker makes sure that the other process has the file open before rebuild
  // tries; without it the test would depend on timing.
  ASSERT_EQ(kvtest::waitForMarker(kvp::fromHostPath(ready)), "1");
  RunResult refused = run({"rebuild", file_});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("another program"), std::string::npos) << refused.err;
  writeText(release, "1");
  // The peer must have ended before the file is used again. The dumps then show that the refused
  // rebuild changed nothing, and the last call that only the open file stood in its way.
  EXPECT_EQ(kvp::waitProcess(peer), 0);
  EXPECT_EQ(dumps(), before_);
  EXPECT_EQ(run({"rebuild", file_}).status, 0);
}

// The case names become part of the test names, so they must be unique and without spaces or
// hyphens.
INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A file grown into segment files is copied and rebuilt with as many
// segment files, and nothing of the rebuild is left behind.
TEST(SegmentedFile, CopyAndRebuildKeepItsSegmentFiles) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("seg.dat");
  nlohmann::ordered_json l = nlohmann::ordered_json::parse(readText(layoutFile("customers.json")));
  l["blockSize"] = 1024;
  writeText(dir.hostFile("small-blocks.json"), l.dump());
  ASSERT_EQ(runTool({"create", file, "--layout", dir.hostFile("small-blocks.json")}).status, 0);
  RunResult loaded = runTool({"load", file, "--segment-mb", "1", "--exclusive"}, customerRecords(8000));
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const nlohmann::json facts = nlohmann::json::parse(runTool({"info", file, "--json"}).out);
  const int segments = facts["lastSegment"].get<int>();
  // Guards the whole test: if the load had not grown the file into at least one segment file, the
  // comparisons below would prove nothing.
  ASSERT_GE(segments, 1);
  const std::string before = runTool({"dump", file, "--key", "1"}).out;

  const std::string copy = dir.hostFile("copy.dat");
  ASSERT_EQ(runTool({"copy", file, copy}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(runTool({"info", copy, "--json"}).out)["lastSegment"].get<int>(), segments);
  EXPECT_EQ(runTool({"dump", copy, "--key", "1"}).out, before);

  // Among 8000 records each name number from 0 to 7999 occurs once, so this entry exists and is
  // the only one of its name.
  ASSERT_TRUE(removeKeyEntry(file, "", 1, "NAME 04000"));
  ASSERT_EQ(runTool({"check", file}).status, 1);
  RunResult rebuilt = runTool({"rebuild", file});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(runTool({"check", file}).status, 0);
  EXPECT_EQ(runTool({"dump", file, "--key", "1"}).out, before);
  EXPECT_EQ(nlohmann::json::parse(runTool({"info", file, "--json"}).out)["lastSegment"].get<int>(), segments);
  // ".old.001" is listed because a set-aside old file could have segment files of its own. The
  // file's own .001 must still be there afterwards.
  for (const char* leftover : {".old", ".kvnutil-new", ".kvnutil-scan", ".rejected.jsonl", ".old.001"}) {
    EXPECT_FALSE(kvp::fileExists(kvp::fromHostPath(file + leftover))) << leftover;
  }
  EXPECT_TRUE(kvp::fileExists(kvp::fromHostPath(file + ".001")));
}

// The exit statuses of check, from the program itself.
TEST(CheckProgram, ExitStatusSaysSoundDamagedOrUnreadable) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("c.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("customers.json")}).status, 0);
  ASSERT_EQ(runTool({"load", file}, readText(layoutFile("customers.jsonl"))).status, 0);
  const std::string notData = dir.hostFile("text.dat");
  writeText(notData, std::string(600, 'x'));
  // Starts the built program as a process of its own, so the value tested is the one that a shell
  // or script would see.
  auto status = [](const std::string& path) {
    kvp::Process p = kvp::startProcess(KVNUTIL_PROGRAM, {"check", path});
    return kvp::waitProcess(p);
  };
  EXPECT_EQ(status(file), 0);
  // Must come after the sound case, since it spoils the same file: the header now says 11 records
  // for the 12 loaded.
  ASSERT_TRUE(shiftHeaderField(file, kv::kHdrRecordCount, -1));
  EXPECT_EQ(status(file), 1);
  EXPECT_EQ(status(dir.hostFile("missing.dat")), 2);
  EXPECT_EQ(status(notData), 2);
}

}  // namespace
}  // namespace kvnutil_test
