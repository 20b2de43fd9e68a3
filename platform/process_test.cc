// Processes: starting the helper program, its arguments and exit status.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// Starts the helper program as a real child process and checks what comes back from it: an exit
// status, or a file listing the arguments it received. A started child is waited for once, and
// that wait clears its handle, so a second wait reports -1. Failed starts give handle 0.
TEST(ProcessTest, ExitStatusComesBack) {
  // Every code is below 256, since a POSIX exit status keeps only the low eight bits.
  for (int code : {0, 1, 7, 42}) {
    kvp::Process child = kvp::startProcess(kvtest::helperProgram("lock_holder"), {"exit", std::to_string(code)});
    ASSERT_NE(child.handle, 0);
    EXPECT_EQ(kvp::waitProcess(child), code);
    EXPECT_EQ(child.handle, 0);
    EXPECT_EQ(kvp::waitProcess(child), -1);  // already waited for
  }
}

TEST(ProcessTest, ArgumentsArriveUnchanged) {
  // The awkward ones for a Windows command line: spaces, quotes, backslashes
  // before quotes and at the end, and empty arguments.
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "\"quoted\"", "back\\slash", "trailing\\",
      "trailing two\\\\", "slash before quote\\\"", "tab\there", "C:\\Program Files\\x\\",
  };
  kvtest::TempDir dir;
  std::string output = dir.file("args.out");
  // The helper takes the first two arguments as its command and output file; only those after them
  // are expected back.
  std::vector<std::string> all = {"args", output};
  all.insert(all.end(), args.begin(), args.end());
  kvp::Process child = kvp::startProcess(kvtest::helperProgram("lock_holder"), all);
  ASSERT_NE(child.handle, 0);
  // The wait comes before the read, so that the helper has finished writing.
  ASSERT_EQ(kvp::waitProcess(child), 0);

  kvp::OpenResult opened = kvp::openFile(output, kvp::Access::Read, kvp::Share::DenyNone);
  ASSERT_NE(opened.fd, 0);
  std::vector<char> text(4096);
  int64_t got = kvp::readAt(opened.fd, 0, text.data(), static_cast<uint32_t>(text.size()));
  kvp::closeFile(opened.fd);
  ASSERT_GE(got, 0);
  std::vector<std::string> received;
  std::string current;
  for (int64_t i = 0; i < got; ++i) {
    // Each argument ends with a zero byte, so an empty one still counts: "plain\0two words\0\0"
    // gives three entries, the last empty.
    if (text[static_cast<size_t>(i)] == '\0') {
      received.push_back(current);
      current.clear();
    } else {
      current += text[static_cast<size_t>(i)];
    }
  }
  EXPECT_EQ(received, args);
}

TEST(ProcessTest, FailuresAreReported) {
  kvtest::TempDir dir;
  EXPECT_EQ(kvp::startProcess(dir.hostFile(kvp::programFileName("missing")), {}).handle, 0);
  EXPECT_EQ(kvp::startProcess("", {}).handle, 0);

  kvp::Process none;
  EXPECT_EQ(kvp::waitProcess(none), -1);
  // On POSIX -1 fails the range check, while 1 and 12345 are refused because startProcess never
  // recorded them.
  for (intptr_t bogus : {intptr_t{-1}, intptr_t{1}, intptr_t{12345}}) {
    kvp::Process made{bogus};
    EXPECT_EQ(kvp::waitProcess(made), -1) << bogus;
  }
}

TEST(ProcessTest, ProgramLocation) {
  std::string dir = kvp::executableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
  EXPECT_NE(dir.back(), '\\');
  // The folder comes without a trailing separator, so one is added here.
  std::string helper = dir + "/" + kvp::programFileName("lock_holder");
  kvp::Process child = kvp::startProcess(helper, {"exit", "3"});
  ASSERT_NE(child.handle, 0) << helper;
  EXPECT_EQ(kvp::waitProcess(child), 3);
  EXPECT_GT(kvp::currentProcessId(), 0);
}

}  // namespace
