// Every subcommand on every example layout: create, info, dump, load,
// check, rebuild and copy, and the round trips between them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/kvnutil/kvnutil_test_support.h"

namespace kvnutil_test {
namespace {

// Runs the tool's subcommands on real files in a temporary folder and compares their exit status
// and output text. The parameterised fixture creates and loads a file from one example layout, and
// its tests then dump, copy, rebuild or describe that file. Dumps taken in the order of each key
// serve as the fingerprint: two files count as equal when these texts match. The plain tests after
// it cover help, failure messages, default formats, the limit on repeated messages and the JSON
// report of check.
class ExampleTest : public ::testing::TestWithParam<Example> {
 protected:
  // Creates `name` from the example's layout and loads its records.
  std::string makeLoaded(const std::string& name) {
    // This method returns a value, so it can use only EXPECT; the fatal ASSERT macros need a void
    // function. After a failed create the load still runs, and the caller still gets the file
    // name.
    const Example& e = GetParam();
    const std::string file = dir_.hostFile(name);
    RunResult created = runTool(join({"create", file, "--layout", layoutFile(e.layout)}, passwordArgs(e)));
    EXPECT_EQ(created.status, 0) << created.err;
    // The example's records go in as the tool's input text, as no --input option names a file.
    RunResult loaded = runTool(join({"load", file}, passwordArgs(e)), e.records);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    return file;
  }

  // Expects success, so a test of a refused dump must call runTool itself. Extra options go in
  // before the password arguments.
  std::string dump(const std::string& file, const std::vector<std::string>& more = {}) {
    RunResult r = runTool(join(join({"dump", file}, more), passwordArgs(GetParam())));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The dumps of a file in the order of each key.
  std::vector<std::string> dumpsByKey(const std::string& file) {
    std::vector<std::string> dumps;
    for (int32_t k = 0; k < GetParam().keys; ++k) dumps.push_back(dump(file, {"--key", std::to_string(k)}));
    return dumps;
  }

  // Returns the whole result unchecked, so that the caller can judge the status and print the
  // report.
  RunResult check(const std::string& file) { return runTool(join({"check", file}, passwordArgs(GetParam()))); }

  // Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. The cast
  // makes the signed count comparable with size_t.
  static size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

  kvtest::TempDir dir_;
};

TEST_P(ExampleTest, CreateLoadDumpShowsEveryRecordInKeyOrder) {
  const std::string file = makeLoaded("a.dat");
  const std::vector<std::string> dumps = dumpsByKey(file);
  const size_t records = lines(GetParam().records);
  // Key 0 must list each record. The other keys may list fewer, because a record whose key is null
  // has no entry there.
  EXPECT_EQ(lines(dumps[0]), records) << dumps[0];
  for (const std::string& d : dumps) EXPECT_LE(lines(d), records);
  if (GetParam().dataBlocks) {
    // The same records in the order of the data blocks.
    std::string physical = dump(file, {"--physical"});
    EXPECT_EQ(lines(physical), records);
  } else {
    // Without data blocks there is no physical order to follow, so the tool must refuse with
    // status 2 and mention data blocks. The dump helper would count that as a failure.
    RunResult r = runTool(join({"dump", file, "--physical"}, passwordArgs(GetParam())));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("data blocks"), std::string::npos) << r.err;
  }
  // The second check runs only when the expectation fails, since the streamed message is not
  // evaluated otherwise.
  EXPECT_EQ(check(file).status, 0) << check(file).out;
}

TEST_P(ExampleTest, InfoDescribesTheFileAndItsLayoutCreatesALikeFile) {
  const std::string file = makeLoaded("a.dat");
  // No password is passed to any info call here, even for a protected example: the command has to
  // work without it.
  RunResult text = runTool({"info", file});
  ASSERT_EQ(text.status, 0) << text.err;
  RunResult json = runTool({"info", file, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json d = nlohmann::json::parse(json.out);
  EXPECT_EQ(d["records"].get<size_t>(), lines(GetParam().records));
  // Unprotected examples must skip this, because searching for an empty string succeeds at
  // position 0 and the npos comparisons would fail.
  if (GetParam().password[0] != '\0') {
    EXPECT_EQ(text.out.find(GetParam().password), std::string::npos);
    EXPECT_EQ(json.out.find(GetParam().password), std::string::npos);
    EXPECT_NE(text.out.find("protection: mode 3"), std::string::npos) << text.out;
  }
  RunResult layout = runTool({"info", file, "--layout"});
  ASSERT_EQ(layout.status, 0) << layout.err;
  EXPECT_EQ(layout.out.find("password"), std::string::npos);
  // The printed layout makes a file with the same description.
  writeText(dir_.hostFile("like.json"), layout.out);
  const std::string like = dir_.hostFile("like.dat");
  // The layout text leaves the password out, so create has to receive it separately.
  ASSERT_EQ(runTool(join({"create", like, "--layout", dir_.hostFile("like.json")}, passwordArgs(GetParam()))).status, 0);
  RunResult likeLayout = runTool({"info", like, "--layout"});
  // Compares the text exactly, so a changed member order would fail as well as a changed value.
  EXPECT_EQ(likeLayout.out, layout.out);
}

TEST_P(ExampleTest, DumpLoadDumpGivesTheSameTextInEveryFormat) {
  const std::string file = makeLoaded("a.dat");
  for (const char* format : {"jsonl", "csv", "hex"}) {
    SCOPED_TRACE(format);
    const std::string first = dump(file, {"--format", format});
    // Each format gets its own target, such as b-csv.dat, so one round's records cannot mix with
    // the next.
    const std::string copy = dir_.hostFile(std::string("b-") + format + ".dat");
    ASSERT_EQ(runTool(join({"create", copy, "--layout", layoutFile(GetParam().layout)}, passwordArgs(GetParam()))).status, 0);
    RunResult loaded = runTool(join({"load", copy, "--format", format}, passwordArgs(GetParam())), first);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(dump(copy, {"--format", format}), first);
    // Equal text in one order does not prove the other keys were built properly, so each key's
    // order is compared too.
    EXPECT_EQ(dumpsByKey(copy), dumpsByKey(file));
  }
}

TEST_P(ExampleTest, CopyToAnotherBlockSizeKeepsEveryRecordAndKeyOrder) {
  const std::string file = makeLoaded("a.dat");
  RunResult layout = runTool({"info", file, "--layout"});
  ASSERT_EQ(layout.status, 0);
  nlohmann::ordered_json l = nlohmann::ordered_json::parse(layout.out);
  // The layout itself tells the kinds apart: one without a blockSize member belongs to an indexed
  // file, and this test does not apply.
  if (!l.contains("blockSize")) GTEST_SKIP() << "indexed files have no blocks";
  // Picks a size that differs from the current one in each case: 1024 becomes 4096, and 2048 or
  // 4096 becomes 1024.
  l["blockSize"] = l["blockSize"].get<int>() == 1024 ? 4096 : 1024;
  writeText(dir_.hostFile("other.json"), l.dump());
  const std::string copy = dir_.hostFile("copy.dat");
  RunResult copied = runTool(join({"copy", file, copy, "--layout", dir_.hostFile("other.json")}, passwordArgs(GetParam())));
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(dumpsByKey(copy), dumpsByKey(file));
  EXPECT_EQ(check(copy).status, 0) << check(copy).out;
  RunResult info = runTool({"info", copy, "--json"});
  EXPECT_EQ(nlohmann::json::parse(info.out)["blockSize"].get<int>(), l["blockSize"].get<int>());
}

TEST_P(ExampleTest, CopyWithTheSameLayoutAndRebuildKeepEveryRecord) {
  const std::string file = makeLoaded("a.dat");
  // Taken before the rebuild because that command works on the file in place and leaves no
  // original to compare with.
  const std::vector<std::string> before = dumpsByKey(file);
  const std::string copy = dir_.hostFile("copy.dat");
  RunResult copied = runTool(join({"copy", file, copy}, passwordArgs(GetParam())));
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(dumpsByKey(copy), before);
  EXPECT_EQ(check(copy).status, 0);
  // The indexed example can be copied but not rebuilt, so status 2 is the right answer and the
  // rest is skipped.
  if (std::string(GetParam().layout) == "numbered-indexed.json") {
    EXPECT_EQ(runTool({"rebuild", file}).status, 2);
    return;
  }
  RunResult rebuilt = runTool(join({"rebuild", file}, passwordArgs(GetParam())));
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(dumpsByKey(file), before);
  EXPECT_EQ(check(file).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExampleTest, ::testing::ValuesIn(examples()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them unique. "numbered-indexed.json" is cut at the dot and
                           // becomes "numbered_indexed"; two examples with the same layout name
                           // would collide.
                           std::string name = info.param.layout;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST(Commands, HelpIsThereForTheToolAndEachCommand) {
  // The empty string stands for the tool itself and is not passed on as an argument.
  for (const char* command : {"", "create", "info", "dump", "load", "check", "rebuild", "copy"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (command[0] != '\0') args.push_back(command);
    args.push_back("--help");
    RunResult r = runTool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  // No command, an unknown command and a command without its file are all usage errors with status
  // 2.
  EXPECT_EQ(runTool({}).status, 2);
  EXPECT_EQ(runTool({"frobnicate"}).status, 2);
  EXPECT_EQ(runTool({"dump"}).status, 2);
}

// One command line that must fail. args must not be empty, as its first element is also the
// command name expected in the error text; message is a part of that text, and an empty one
// matches anything.
struct Failure {
  std::vector<std::string> args;
  int status;
  std::string message;
};

TEST(Commands, FailuresNameTheFileAndTheLibraryError) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("c.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("codes-keys-only.json")}).status, 0);
  const std::string text = dir.hostFile("text.dat");
  // Long enough to read a head from, but its contents are not those of a data file, which gives
  // the file type error instead of a missing file.
  writeText(text, std::string(600, 'x'));
  const std::string missing = dir.hostFile("missing.dat");
  // Only the .jnl file exists, without a gone.dat beside it; it alone must stop a copy to that
  // name.
  writeText(dir.hostFile("gone.dat.jnl"), "x");
  // The cases share the files made above and run in this order. Each one must fail without
  // changing them, or later cases would meet a different state.
  const Failure kFailures[] = {
      {{"info", missing}, 2, "error 33: File does not exist"},
      {{"info", text}, 2, "error 5: Bad file type"},
      {{"dump", missing}, 2, missing + ": there is no such file (error 33"},
      {{"dump", dir.hostFile("")}, 2, "it is a folder, not a data file"},
      {{"load", text}, 2, "error 5"},
      {{"check", missing}, 2, ""},
      {{"rebuild", missing}, 2, "error 33"},
      {{"copy", missing, dir.hostFile("new.dat")}, 2, "error 33"},
      {{"copy", file, file}, 2, "already exists; give --replace"},
      {{"copy", file, file, "--replace"}, 2, "is the source itself"},
      {{"copy", file, dir.hostFile("gone.dat")}, 2, "gone.dat.jnl is in the way"},
      {{"dump", file, "-o", text}, 2, "already exists; give --force"},
      {{"create", dir.hostFile("no/such/folder.dat"), "--layout", layoutFile("customers.json")}, 2,
       "no/such does not exist (error 1"},
      {{"create", file, "--layout", dir.hostFile("none.json")}, 2, "cannot be read"},
      {{"dump", file, "--key", "1"}, 2, "keys 0..0"},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.args[0] + " " + f.message);
    RunResult r = runTool(f.args);
    EXPECT_EQ(r.status, f.status) << r.err;
    // The message must open with the tool and the command, whatever the cause.
    EXPECT_NE(r.err.find(std::string("kvnutil: ") + f.args[0] + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
  }
}

TEST(Commands, DefaultsNotesAndGuessedFormats) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("c.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("customers.json")}).status, 0);
  EXPECT_NE(runTool({"--version"}).out.find("kvnutil "), std::string::npos);
  // Key 3 is null where the balance is all blanks.
  ASSERT_EQ(runTool({"load", file}, "{\"key\":\"A1\",\"fields\":[\"Ann\",\"Lyon\",\"1.00\"]}\n"
                                    "{\"key\":\"A2\",\"fields\":[\"Bob\",\"Lyon\",\"            \"]}\n")
                .status,
            0);
  RunResult byKey3 = runTool({"dump", file, "--key", "3"});
  EXPECT_EQ(byKey3.status, 0);
  // Two records were loaded but one line is expected: A2 has a blank balance and thus no entry
  // under key 3. The note about it must go to the error output, not into the dump.
  EXPECT_EQ(std::count(byKey3.out.begin(), byKey3.out.end(), '\n'), 1);
  EXPECT_NE(byKey3.err.find("1 record has no key 3 entry (a null key)"), std::string::npos) << byKey3.err;

  // The format follows the name; an existing output is kept without --force.
  const std::string csv = dir.hostFile("out.csv");
  ASSERT_EQ(runTool({"dump", file, "-o", csv}).status, 0);
  // 17 is the length of the expected first line, including its newline.
  EXPECT_EQ(readText(csv).substr(0, 17), "A1,Ann,Lyon,1.00\n");
  EXPECT_EQ(runTool({"dump", file, "-o", csv}).status, 2);
  // --force allows the overwrite, and the explicit format wins over the .csv ending. "4131" below
  // is the key A1 in hexadecimal, 0x41 and 0x31.
  EXPECT_EQ(runTool({"dump", file, "-o", csv, "--force", "--format", "hex"}).status, 0);
  EXPECT_EQ(readText(csv).substr(0, 5), "4131 ");
  writeText(csv, "B1,Cid,Brno,2\n");
  RunResult loaded = runTool({"load", file, "--input", csv});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("loaded 1 record into"), std::string::npos);
}

TEST(Commands, RepeatedRefusalsAreShownTenTimesAndCounted) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("c.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("customers.json")}).status, 0);
  std::string input;
  // Makes 25 lines, numbered 10 to 34, each with a twelve-character key that is too long for this
  // layout.
  for (int i = 10; i < 35; ++i) input += "{\"key\":\"TOO-LONG-K" + std::to_string(i) + "\",\"fields\":[\"a\"]}\n";
  RunResult r = runTool({"load", file}, input);
  EXPECT_EQ(r.status, 1);
  // Ten refusals are shown in full and one line sums up the rest, hence 11 lines. The summary
  // counts 25 - 10 = 15.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 11) << r.err;
  EXPECT_NE(r.err.find("line 10: error 12"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("line 11:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("... 15 more with: error 12"), std::string::npos) << r.err;
  // No internal texts of the JSON parser.
  RunResult bad = runTool({"load", file}, "{\"key\": \n");
  EXPECT_EQ(bad.err.find("json.exception"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("line 1: not valid JSON (at character"), std::string::npos) << bad.err;
}

TEST(Commands, CheckReportsAsJson) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("c.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("customers.json")}).status, 0);
  ASSERT_EQ(runTool({"load", file}, readText(layoutFile("customers.jsonl"))).status, 0);
  RunResult sound = runTool({"check", file, "--json"});
  ASSERT_EQ(sound.status, 0);
  nlohmann::json j = nlohmann::json::parse(sound.out);
  EXPECT_TRUE(j["sound"].get<bool>());
  EXPECT_EQ(j["counts"]["records"].get<int>(), 12);
  EXPECT_EQ(j["counts"]["keys"].size(), 4u);
  // Raises the stored count by one, so the header claims 13 records while the file holds 12.
  ASSERT_TRUE(shiftHeaderField(file, kv::kHdrRecordCount, 1));
  RunResult damaged = runTool({"check", file, "--json"});
  EXPECT_EQ(damaged.status, 1);
  j = nlohmann::json::parse(damaged.out);
  EXPECT_FALSE(j["sound"].get<bool>());
  // Fatal on purpose: the next line reads the first element, which must exist.
  ASSERT_GE(j["violations"].size(), 1u);
  EXPECT_EQ(j["violations"][0]["kind"].get<std::string>(), "record count");
}

}  // namespace
}  // namespace kvnutil_test
