// What kvnutil must not lose or expose: a full disk (a file-size limit) and
// a stop signal in the middle of a load, an indexed file's numbered records,
// the owner and mode of a rebuilt file, the password of a protected file.
// The limit and the signal need kvnutil as a process of its own (started
// through the shell, which sets the limit); kvnutil is built for POSIX hosts
// only, so these tests use the POSIX calls directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "tools/kvnutil/kvnutil_test_support.h"

namespace kvnutil_test {
namespace {

using Clock = std::chrono::steady_clock;

// `count` records of the customers layout, keys K000000 up, from `first`.
std::string customers(int count, int first = 0) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%06d", i);
    text += std::string("{\"key\":\"") + key + "\",\"fields\":[\"Name " + std::to_string(i) + "\",\"City" +
            std::to_string(i % 50) + "\",\"" + std::to_string(i) + ".00\"]}\n";
  }
  return text;
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The N of "stopped after N records", -1 when there is none.
long stoppedAfter(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("stopped after ([0-9]+) records"))) return -1;
  return std::stol(m[1]);
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// Waits at most 60 s for `pid`; kills it when it does not end. The exit
// status, or -1.
int waitBounded(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Starts the shell with `command` (which names KVNUTIL_PROGRAM itself);
// the shell's exec makes its process the tool's.
pid_t startShell(const std::string& command) {
  kvp::Process p = kvp::startProcess("/bin/sh", {"-c", command});
  return static_cast<pid_t>(p.handle);
}

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.hostFile("c.dat");
    ASSERT_EQ(runTool({"create", file_, "--layout", layoutFile("customers.json")}).status, 0);
  }

  // The file checks sound, holds `records` records and takes a later load.
  void expectSoundWith(long records) {
    RunResult check = runTool({"check", file_});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(static_cast<long>(lines(runTool({"dump", file_}).out)), records);
    RunResult later = runTool({"load", file_}, customers(3, 90000));
    EXPECT_EQ(later.status, 0) << later.err;
  }

  kvtest::TempDir dir_;
  std::string file_;
};

// A full disk, met as the file-size limit of the process: the load stops at
// the first failing write, names the cause, and the count it reports is the
// count in the file.
TEST_F(SafetyTest, LoadIntoAFileSizeLimitStopsWithTheRecordsInTheFile) {
  const std::string input = dir_.hostFile("big.jsonl");
  writeText(input, customers(2000));
  const std::string err = dir_.hostFile("err.txt");
  // Limits in the shell's units, in batches of 25.
  const struct {
    int limit;
    const char* transaction;
  } kCases[] = {{90, "25"}, {210, "25"}, {400, "25"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", --transaction " + c.transaction);
    std::remove(file_.c_str());
    ASSERT_EQ(runTool({"create", file_, "--layout", layoutFile("customers.json")}).status, 0);
    const pid_t pid = startShell("ulimit -f " + std::to_string(c.limit) + "; exec " + shellQuoted(KVNUTIL_PROGRAM) +
                                 " load " + shellQuoted(file_) + " --input " + shellQuoted(input) +
                                 " --transaction " + c.transaction + " 2>" + shellQuoted(err));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitBounded(pid), 2);
    const std::string text = readText(err);
    EXPECT_NE(text.find("the file-size limit of this process ("), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    const long stored = stoppedAfter(text);
    ASSERT_GT(stored, 0) << text;
    EXPECT_LT(stored, 2000);
    expectSoundWith(stored);
  }
}

// A copy into a limit leaves no destination at all.
TEST_F(SafetyTest, CopyIntoAFileSizeLimitLeavesNoDestination) {
  ASSERT_EQ(runTool({"load", file_}, customers(1500)).status, 0);
  const std::string copy = dir_.hostFile("copy.dat");
  const std::string err = dir_.hostFile("err.txt");
  const pid_t pid = startShell("ulimit -f 100; exec " + shellQuoted(KVNUTIL_PROGRAM) + " copy " + shellQuoted(file_) + " " +
                               shellQuoted(copy) + " 2>" + shellQuoted(err));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitBounded(pid), 2);
  EXPECT_NE(readText(err).find("file-size limit"), std::string::npos) << readText(err);
  EXPECT_FALSE(kvp::fileExists(kvp::fromHostPath(copy)));
  EXPECT_FALSE(kvp::fileExists(kvp::fromHostPath(copy + ".kvnutil-new")));
  EXPECT_EQ(runTool({"check", file_}).status, 0);
}

// SIGINT and SIGTERM in the middle of a load: the open batch is finished,
// the file closed, the count said; a later load works.
TEST_F(SafetyTest, StopSignalDuringALoadLeavesASoundFile) {
  const struct {
    int signal;
    int status;
  } kCases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal));
    std::remove(file_.c_str());
    ASSERT_EQ(runTool({"create", file_, "--layout", layoutFile("customers.json")}).status, 0);
    const std::string fifo = dir_.hostFile("input.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string err = dir_.hostFile("err.txt");
    const pid_t pid = startShell("exec " + shellQuoted(KVNUTIL_PROGRAM) + " load " + shellQuoted(file_) + " --input " +
                                 shellQuoted(fifo) + " --transaction 25 2>" + shellQuoted(err));
    ASSERT_GT(pid, 0);
    // The writer's end opens once the tool has opened the reader's.
    int fd = -1;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); fd < 0 && Clock::now() < deadline;) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fd, 0);
    // 40 records: one batch committed, the next one open when the signal
    // comes while the tool waits for more input.
    const std::string records = customers(40);
    ASSERT_EQ(::write(fd, records.data(), records.size()), static_cast<ssize_t>(records.size()));
    int unread = 1;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); unread > 0 && Clock::now() < deadline;) {
      if (::ioctl(fd, FIONREAD, &unread) != 0) break;
      if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, c.signal);
    const int status = waitBounded(pid);
    ::close(fd);
    EXPECT_EQ(status, c.status);
    const std::string text = readText(err);
    const long stored = stoppedAfter(text);
    ASSERT_GE(stored, 0) << text;
    EXPECT_LE(stored, 40);
    expectSoundWith(stored);
  }
}

TEST(IndexedLoad, AppendsRefusesExistingNumbersAndNumbersPastTheEnd) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("n.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("numbered-indexed.json")}).status, 0);
  RunResult appended = runTool({"load", file}, "{\"data\":\"a\"}\n{\"data\":\"b\"}\n");
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_NE(appended.out.find("loaded 2 records"), std::string::npos);
  EXPECT_EQ(runTool({"dump", file, "--format", "csv"}).out, "00000000,a\n00000001,b\n");

  RunResult existing = runTool({"load", file}, "{\"key\":\"0\",\"data\":\"x\"}\n");
  EXPECT_EQ(existing.status, 1);
  EXPECT_NE(existing.err.find("line 1: record 0 exists (--write replaces it)"), std::string::npos) << existing.err;
  RunResult past = runTool({"load", file}, "{\"key\":\"5\",\"data\":\"x\"}\n");
  EXPECT_EQ(past.status, 1);
  EXPECT_NE(past.err.find("record number 5 is past the end"), std::string::npos) << past.err;
  EXPECT_EQ(runTool({"dump", file, "--format", "csv"}).out, "00000000,a\n00000001,b\n");

  ASSERT_EQ(runTool({"load", file, "--write"}, "{\"key\":\"0\",\"data\":\"x\"}\n{\"key\":\"2\",\"data\":\"c\"}\n").status, 0);
  EXPECT_EQ(runTool({"dump", file, "--format", "csv"}).out, "00000000,x\n00000001,b\n00000002,c\n");
}

TEST_F(SafetyTest, RebuildAndCopyReplaceKeepOwnerGroupAndMode) {
  ASSERT_EQ(runTool({"load", file_}, customers(30)).status, 0);
  const bool root = ::geteuid() == 0;
  // As root the file can belong to someone else, as the issue's
  // nobody:nogroup file did.
  if (root) {
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  RunResult rebuilt = runTool({"rebuild", file_});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  const std::string copy = dir_.hostFile("copy.dat");
  ASSERT_EQ(runTool({"create", copy, "--layout", layoutFile("customers.json")}).status, 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  RunResult replaced = runTool({"copy", file_, copy, "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(lines(runTool({"dump", copy}).out), 30u);
  // A new copy is never readable by more people than its source.
  const std::string fresh = dir_.hostFile("fresh.dat");
  ASSERT_EQ(runTool({"copy", copy, fresh}).status, 0);
  ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0077, 0u);
}

TEST(ProtectedFiles, WritingNeedsThePasswordAndAWrongOneIsAnError) {
  kvtest::TempDir dir;
  const std::string file = dir.hostFile("p.dat");
  ASSERT_EQ(runTool({"create", file, "--layout", layoutFile("protected.json"), "--password", "Pay2024"}).status, 0);
  ASSERT_EQ(runTool({"load", file, "--password", "Pay2024"}, "{\"key\":\"E1\",\"fields\":[\"a\",\"1\"]}\n").status, 0);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"rebuild", file}, "writing needs the password"},
      {{"load", file}, "writing needs the password"},
      {{"rebuild", file, "--password", "Wrong1"}, "the password given is not the file's (error 31"},
      {{"dump", file, "--password", "Wrong1"}, "the password given is not the file's"},
      {{"check", file, "--password", "Wrong1"}, "the password given is not the file's"},
      {{"copy", file, dir.hostFile("c.dat"), "--password", "Wrong1"}, "the password given is not the file's"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Mode 3 reads without the password; the rebuild with it keeps the file
  // protected.
  EXPECT_EQ(runTool({"dump", file}).status, 0);
  RunResult rebuilt = runTool({"rebuild", file, "--password", "Pay2024"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(runTool({"load", file}, "{\"key\":\"E2\",\"fields\":[\"b\",\"2\"]}\n").status, 2);
  EXPECT_EQ(runTool({"load", file, "--password", "Pay2024"}, "{\"key\":\"E2\",\"fields\":[\"b\",\"2\"]}\n").status, 0);
  EXPECT_EQ(lines(runTool({"dump", file}).out), 2u);
}

}  // namespace
}  // namespace kvnutil_test
