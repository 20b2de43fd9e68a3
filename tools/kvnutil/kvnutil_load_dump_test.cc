// load's handling of bad records and transactions, and dump's orders and
// key ranges.
#include <gtest/gtest.h>

#include "tools/kvnutil/kvnutil_test_support.h"

namespace kvnutil_test {
namespace {

// gtest builds a fresh fixture for each TEST_F, so every test here starts with its own empty file
// made from customers.json. A failed ASSERT in SetUp keeps the test body from running.
class LoadDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.hostFile("c.dat");
    ASSERT_EQ(runTool({"create", file_, "--layout", layoutFile("customers.json")}).status, 0);
  }

  // Dumps the file as CSV and keeps each line's text up to its first comma, followed by a space:
  // lines "A1,Ann,..." and "A3,Cid,..." give "A1 A3 ". One comparison thus checks which records
  // exist and their order. The status check is an EXPECT because ASSERT needs a function returning
  // void.
  std::string keys(const std::vector<std::string>& more = {}) {
    RunResult r = runTool(join({"dump", file_, "--format", "csv"}, more));
    EXPECT_EQ(r.status, 0) << r.err;
    // The first cell of every line.
    std::string out;
    size_t start = 0;
    // Relies on every line ending in a newline: with none left, end would be npos, and npos + 1
    // wraps start back to 0.
    while (start < r.out.size()) {
      const size_t end = r.out.find('\n', start);
      out += r.out.substr(start, r.out.find(',', start) - start) + " ";
      start = end + 1;
    }
    return out;
  }

  kvtest::TempDir dir_;
  std::string file_;
};

// Only A1, A3 and A8 can be stored. The blank line before A8 is not a record but must not end the
// load either.
const char kMixed[] =
    "{\"key\":\"A1\",\"fields\":[\"Ann\",\"Lyon\",\"1\"]}\n"
    "{\"key\":\"A2\",\"fields\":[\"Bob\",\"Lyon\"\n"                 // line 2: not JSON
    "{\"key\":\"A3\",\"fields\":[\"Cid\",\"Brno\",\"3\"]}\n"
    "{\"key\":\"A1\",\"fields\":[\"Dan\",\"Cork\",\"4\"]}\n"          // line 4: key 0 taken
    "{\"key\":\"A123456789\",\"fields\":[\"Eve\",\"Cork\",\"5\"]}\n"  // line 5: key too long
    "{\"key\":\"A6\",\"fields\":[\"ann\",\"Cork\",\"6\"]}\n"          // line 6: unique name taken
    "\n"
    "{\"key\":\"A8\",\"fields\":[\"Fay\",\"Uppsala\",\"8\"]}\n";

TEST_F(LoadDumpTest, BadRecordsAreReportedByLineAndTheRestGoOn) {
  RunResult r = runTool({"load", file_, "--transaction", "2"}, kMixed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2: not valid JSON"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 4: error 26: Duplicate key not allowed (key 0)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 5: error 12"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 6: error 26: Duplicate key not allowed (key 1)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("loaded 3 records"), std::string::npos) << r.out;
  EXPECT_EQ(keys(), "A1 A3 A8 ");
  EXPECT_EQ(runTool({"check", file_}).status, 0);
}

TEST_F(LoadDumpTest, StopOnErrorKeepsWhatCameBefore) {
  RunResult r = runTool({"load", file_, "--stop-on-error"}, kMixed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2:"), std::string::npos);
  EXPECT_EQ(r.err.find("line 4:"), std::string::npos) << r.err;
  EXPECT_EQ(keys(), "A1 ");
}

TEST_F(LoadDumpTest, WriteReplacesTheRecordWithTheSameKey) {
  ASSERT_EQ(runTool({"load", file_}, "{\"key\":\"A1\",\"fields\":[\"Ann\",\"Lyon\",\"1\"]}\n").status, 0);
  const std::string changed = "{\"key\":\"A1\",\"fields\":[\"Ann\",\"Cork\",\"2\"]}\n";
  // Without --write the taken key is refused. The name stays "Ann" in the replacement, so the load
  // below also shows that the unique key 1 does not clash with the record being replaced.
  EXPECT_EQ(runTool({"load", file_}, changed).status, 1);
  ASSERT_EQ(runTool({"load", file_, "--write", "--format", "jsonl"}, changed).status, 0);
  EXPECT_EQ(runTool({"dump", file_}).out, "{\"key\":\"A1\",\"fields\":[\"Ann\",\"Cork\",\"2\"]}\n");
  RunResult info = runTool({"info", file_});
  EXPECT_NE(info.out.find("records: 1\n"), std::string::npos) << info.out;
}

TEST_F(LoadDumpTest, LoadReadsAFileAndRefusesWhatItCannotOpen) {
  const std::string input = dir_.hostFile("in.csv");
  writeText(input, "A1,Ann,Lyon,1\nA2,Bob,Cork,2\n");
  RunResult r = runTool({"load", file_, "--format", "csv", "--input", input, "--exclusive"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(keys(), "A1 A2 ");
  // Status 2 marks a command that could not do its work (no such input, no such data file, unknown
  // format), as opposed to 1 for refused records.
  EXPECT_EQ(runTool({"load", file_, "--input", dir_.hostFile("none.jsonl")}).status, 2);
  EXPECT_EQ(runTool({"load", dir_.hostFile("none.dat")}, "").status, 2);
  EXPECT_EQ(runTool({"load", file_, "--format", "xml"}, "").status, 2);
}

TEST_F(LoadDumpTest, DumpFollowsTheChosenKeyWithinItsRange) {
  ASSERT_EQ(runTool({"load", file_}, readText(layoutFile("customers.jsonl"))).status, 0);
  EXPECT_EQ(keys({"--from", "C0010"}), "C0010 C0011 C0012 ");
  EXPECT_EQ(keys({"--from", "C0003", "--to", "C0005"}), "C0003 C0004 C0005 ");
  // The start need not be an existing key: C00035 sorts after C0003, being longer, and before
  // C0004, as '3' is below '4' in the fifth place. The dump therefore begins at C0004.
  EXPECT_EQ(keys({"--from", "C00035", "--to", "C0004"}), "C0004 ");
  EXPECT_EQ(keys({"--to", "C0002"}), "C0001 C0002 ");
  // Key 1: names, case and accents folded; a value given in any case.
  EXPECT_EQ(keys({"--key", "1", "--from", "hélène", "--to", "j"}), "C0001 C0009 C0005 ");
  // Key 2: city, then number; --to compares the first bytes only.
  EXPECT_EQ(keys({"--key", "2", "--from", "LYON", "--to", "LYON"}), "C0001 C0007 ");
  // Key 3: balance text, descending, so --to "4" ends after the last
  // balance that begins with "4"; the record without a balance has no entry.
  EXPECT_EQ(keys({"--key", "3", "--to", "4"}), "C0001 C0010 C0005 C0008 ");
  RunResult all = runTool({"dump", file_, "--key", "3"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 11);
  // The physical order holds every record, here in the order written.
  EXPECT_EQ(keys({"--physical"}), keys());
}

TEST_F(LoadDumpTest, DumpRefusesWhatTheFileCannotGive) {
  ASSERT_EQ(runTool({"load", file_}, readText(layoutFile("customers.jsonl"))).status, 0);
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a part of the expected error text and also labels a failure. Key 4 is refused
  // by comparison with the file's own keys, and "\\q" reaches the tool as a backslash and a q.
  const Refused kRefused[] = {
      {{"--key", "4"}, "the file has keys 0..3"},
      {{"--key", "16"}, "--key"},
      {{"--physical", "--from", "x"}, "excludes"},
      {{"--from", "C0000000000000"}, "--from: error 7"},
      {{"--from", "\\q"}, "--from: unknown escape"},
  };
  for (const Refused& r : kRefused) {
    RunResult result = runTool(join({"dump", file_}, r.args));
    EXPECT_EQ(result.status, 2) << r.message;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
}

// The range compares record numbers as numbers, not text: "10" sorts before "9" as text, which
// would leave the range 9 to 10 empty.
TEST(DumpIndexed, RecordNumbersMakeTheRange) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("n.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("numbered-indexed.json")}).status, 0);
  std::string records;
  // Each key equals the count of records already present, so every record goes exactly at the end;
  // the gap case below asks for 20 when the next number is 12.
  for (int i = 0; i < 12; ++i) records += "{\"key\":\"" + std::to_string(i) + "\",\"data\":\"r" + std::to_string(i) + "\"}\n";
  ASSERT_EQ(runTool({"load", file}, records).status, 0);
  RunResult r = runTool({"dump", file, "--from", "9", "--to", "10", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "00000009,r9\n00000010,r10\n");
  EXPECT_EQ(runTool({"dump", file, "--from", "x9"}).status, 2);
  // A record number beyond the last one is refused.
  RunResult gap = runTool({"load", file}, "{\"key\":\"20\",\"data\":\"far\"}\n");
  EXPECT_EQ(gap.status, 1);
  EXPECT_NE(gap.err.find("line 1: record number 20 is past the end: the file has 12 records"), std::string::npos)
      << gap.err;
}

}  // namespace
}  // namespace kvnutil_test
