// Layout files: the examples, every refusal naming its member, and the
// layout printed back from a file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/kvnutil/kvnutil_test_support.h"
#include "tools/kvnutil/layout_file.h"
#include "tools/kvnutil/layout_json.h"

namespace kvnutil_test {
namespace {

// Takes each example through the steps of reading, completing the password and checking. The
// password is offered to all of them, so completePassword must also succeed for layouts without
// protection. The ASSERT lines end the test at the first example that cannot be read.
TEST(LayoutJson, EveryExampleLayoutIsValid) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.layout);
    kvnutil::ToolLayout layout;
    std::string error;
    ASSERT_TRUE(kvnutil::readLayoutFile(layoutFile(e.layout), layout, error)) << error;
    ASSERT_TRUE(kvnutil::completePassword(layout, "secret", error)) << error;
    // checkLayout takes a kv::FileLayout, which is filled only for keyed files; an indexed layout
    // has no further check here.
    if (!layout.indexed) {
      EXPECT_TRUE(kv::checkLayout(layout.keyed).ok()) << kv::checkLayout(layout.keyed).message;
    }
  }
}

// One bad layout text and the message it must produce. The message may be cut short, since the
// test searches for it inside the output, so a row need not repeat the whole wording.
struct Refusal {
  const char* layout;
  const char* message;  // the start of what comes after "LAYOUT: "
};

// Refused layouts and the member each refusal names: the parser's own
// checks first, then checkLayout's.
const Refusal kRefusals[] = {
    {"{\"keyLength\": 8,", "not valid JSON"},
    {"[1, 2]", "the layout: expected an object"},
    {"{\"kind\": \"sorted\"}", "kind: \"sorted\" is neither"},
    {"{\"keyLength\": 8, \"blocksize\": 1024}", "blocksize: unknown member"},
    {"{\"keyLength\": \"8\"}", "keyLength: expected a whole number"},
    {"{\"keyLength\": 8, \"compressed\": 1}", "compressed: expected true or false"},
    {"{\"keyLength\": 8, \"separator\": \"ab\"}", "separator: expected one character"},
    {"{\"keyLength\": 8, \"keys\": {}}", "keys: expected a list"},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 300}]}]}",
     "keys[0].segments[0].length: 300 is outside 1..127"},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"offset\": 0}]}]}", "keys[0].segments[0].length: missing"},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"field\": \"area\"}]}]}",
     "keys[0].segments[0].field: expected \"key\""},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"flags\": [\"upper-case\", \"upcase\"]}]}]}",
     "keys[0].segments[0].flags[1]: unknown flag \"upcase\""},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"flags\": 1}]}]}",
     "keys[0].segments[0].flags: bit 0x0001 is set by \"unique\""},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"nullChar\": 256}]}]}",
     "keys[0].segments[0].nullChar: 256 is outside 0..255"},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"colour\": 1}]}]}",
     "keys[0].segments[0].colour: unknown member"},
    {"{\"keyLength\": 8, \"protection\": {\"mode\": 5, \"password\": \"x\"}}", "protection.mode: 5 is outside 0..3"},
    {"{\"keyLength\": 8, \"protection\": {\"mode\": 1}}", "protection.password: missing"},
    {"{\"kind\": \"indexed\"}", "recordLength: missing"},
    {"{\"kind\": \"indexed\", \"recordLength\": 10, \"keys\": []}", "keys: unknown member"},
    // checkLayout's refusals, with its own member names.
    {"{\"keyLength\": 8, \"blockSize\": 1000}", "blockSize: 1000 is not a multiple of 1024"},
    {"{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 9}]}]}", "keys[0].segments[0]: offset 0 + length 9"},
    {"{\"keyLength\": 8, \"keys\": [{\"unique\": true, \"segments\": [{\"length\": 8}]}]}", "keys[0].unique"},
    {"{\"keyLength\": 8, \"dataBlocks\": false, \"maxRecordLength\": 10, \"fillPercent\": 50}", "fillPercent"},
    {"{\"keyLength\": 8, \"dictionary\": [[\"EXT\"]]}", "dictionary[0]"},
    {"{\"keyLength\": 8, \"protection\": {\"mode\": 0, \"password\": \"much too long\"}}", "protection.password"},
};

// Runs the whole create command instead of parseLayout alone, so refusals from the parser, from
// the password step and from checkLayout are all seen as a user sees them. Each must end with
// status 2.
TEST(LayoutJson, CreateRefusesABadLayoutNamingTheMemberAtFault) {
  kvtest::TempDir dir;
  const std::string layout = dir.hostFile("bad.json");
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.layout);
    writeText(layout, r.layout);
    const std::string file = dir.hostFile("new.dat");
    RunResult result = runTool({"create", file, "--layout", layout});
    EXPECT_EQ(result.status, 2);
    // The layout's path and the message are searched for as one piece, so the member's name has to
    // follow the path directly, with no other text between.
    EXPECT_NE(result.err.find(layout + ": " + r.message), std::string::npos) << result.err;
    // A refusal must leave no file behind. The rounds share one file name, so a file left by one
    // of them would also disturb the next create.
    EXPECT_FALSE(kvp::fileExists(kvp::fromHostPath(file)));
  }
}

// The three forms spell the same set: 0x0002 + 0x0008 + 0x0400 = 0x040A, which is 1034 in decimal.
// The third mixes a number in a text, a plain number and a name in one list.
TEST(LayoutJson, FlagsByNameAndByNumberMakeTheSameKeys) {
  kvtest::TempDir dir;
  const char* const kForms[] = {
      "[\"upper-case\", \"fold-accents\", \"zero-ends\"]",
      "1034",
      "[\"0x0002\", 8, \"zero-ends\"]",
  };
  std::string first;
  for (const char* flags : kForms) {
    SCOPED_TRACE(flags);
    const std::string layout = dir.hostFile("l.json");
    writeText(layout, std::string("{\"keyLength\": 8, \"keys\": [{\"segments\": [{\"length\": 8, \"flags\": ") +
                          flags + "}]}]}");
    // The name comes from the length of the first result: "f0.dat" in the first round, then one
    // other name that the second and third rounds share.
    const std::string file = dir.hostFile(std::string("f") + std::to_string(first.size()) + ".dat");
    ASSERT_EQ(runTool({"create", file, "--layout", layout}).status, 0);
    RunResult info = runTool({"info", file, "--json"});
    const nlohmann::json d = nlohmann::json::parse(info.out);
    const nlohmann::json& segment = d["keys"][0]["segments"][0];
    EXPECT_EQ(segment["flagsNumber"].get<int>(), 0x040A);
    // The first form becomes the reference for the later ones, so the comparison below says
    // something new only from the second round on.
    if (first.empty()) first = segment.dump();
    EXPECT_EQ(segment.dump(), first);
    // Needed because the last two rounds use the same name and create refuses a file that already
    // exists.
    std::remove(file.c_str());
  }
}

// Reads, prints, parses and prints again. The two printed forms are compared rather than the
// layouts, because printing drops the password and the second layout therefore lacks it. A member
// that layoutToJson left out by mistake would be missing from both forms and go unnoticed here.
TEST(LayoutJson, PrintedLayoutParsesToTheSameLayout) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.layout);
    kvnutil::ToolLayout layout;
    std::string error;
    ASSERT_TRUE(kvnutil::readLayoutFile(layoutFile(e.layout), layout, error)) << error;
    const nlohmann::ordered_json printed = kvnutil::layoutToJson(layout);
    kvnutil::ToolLayout again;
    ASSERT_TRUE(kvnutil::parseLayout(printed.dump(), again, error)) << error;
    EXPECT_EQ(kvnutil::layoutToJson(again), printed);
    // The password never appears in the printed form.
    if (layout.keyed.protection.enabled) {
      // Looked up only for protected layouts: printed is const, and operator[] on a const object
      // must not be given a member that is absent.
      EXPECT_FALSE(printed["protection"].contains("password"));
    }
  }
}

// Follows one protected file through its life: create without a password, create with one, load
// without and with it, and a second create. The steps depend on each other and on the file that
// the second one makes.
TEST(LayoutJson, ProtectedLayoutTakesThePasswordFromTheCommandLineOrEnvironment) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("p.dat");
  // The layout itself parses without a password; the refusal comes from a later step and must name
  // the member.
  RunResult without = runTool({"create", file, "--layout", layoutFile("protected.json")});
  EXPECT_EQ(without.status, 2);
  EXPECT_NE(without.err.find("protection.password: missing"), std::string::npos) << without.err;
  RunResult with = runTool({"create", file, "--layout", layoutFile("protected.json"), "--password", "Pay2024"});
  ASSERT_EQ(with.status, 0) << with.err;
  // The password must not be echoed in the command's normal output.
  EXPECT_EQ(with.out.find("Pay2024"), std::string::npos);
  // The file opens for writing only with that password.
  EXPECT_EQ(runTool({"load", file}, "{\"key\":\"E1\",\"fields\":[\"a\",\"1\"]}\n").status, 2);
  // The same record as in the refused load, given on standard input, so the password is the only
  // difference between the two runs.
  EXPECT_EQ(runTool({"load", file, "--password", "Pay2024"}, "{\"key\":\"E1\",\"fields\":[\"a\",\"1\"]}\n").status, 0);
  // A password is supplied so that the run gets past that check and fails on the existing file
  // instead.
  RunResult again = runTool({"create", file, "--layout", layoutFile("protected.json"), "--password", "x"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
}

}  // namespace
}  // namespace kvnutil_test
