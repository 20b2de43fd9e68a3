// Views through the library's exports, served by the tests' own views
// runtime, which records every command it receives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/views/runtime_binding.h"
#include "kvfile32/views/view_file.h"
#include "kvfile32/views/views_test_runtime.h"

namespace {

using kvtest::testRuntimeFault;
using kvtest::ViewsFixture;
using Lines = std::vector<std::string>;

// Two records go into a block, so the three rows need a second block, which carries C3 and the end
// marker. The block counts expected below rest on this.
const char kOrders[] =
    "block 2\n"
    "view ORDERS\n"
    "dict NAME|CITY\n"
    "dict CITY\n"
    "row A1|Smith|NY\n"
    "row B2|Jones|LA\n"
    "row C3|Brown|NY\n";

// Object numbers are known only after the open, so expected lines carry #N: with object 7, "1 #N
// Version" becomes "1 #7 Version". Only the first #N of a line is replaced.
std::string withObject(std::string line, int32_t object) {
  const size_t at = line.find("#N");
  if (at != std::string::npos) line.replace(at, 2, "#" + std::to_string(object));
  return line;
}

// Counts lines that contain the part, not its occurrences: a line holding it twice adds 1.
int count(const Lines& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Compares the whole command log of an open, so order and absence count as well as content. The
// second case shows the three optional pieces: the dirty mode adds the XI line, the two folders
// fill the prefix, and AB/JOE is split into two assignments. The third shows that a name without a
// slash still sends an empty second value.
TEST_F(ViewsFixture, OpenSendsTheCommandsOfTheName) {
  struct Case {
    const char* name;
    int32_t dirty;
    const char* workDir;
    const char* prefix;
    Lines expected;
  } cases[] = {
      {"X@ORDERS", 0, "", "",
       {R"(1001 t:prefix """\""")", "1001 t:SET_PARAM 'IZ'=1", "1001 t:SET_PARAM 'XF'=1"}},
      {"C:\\DATA\\X@ORDERS@AB/JOE", 1, "C:\\A", "D:\\B",
       {R"(1001 t:prefix """C:\A\"" ""D:\B\""")", "1001 t:SET_PARAM 'XI'", "1001 t:SET_PARAM 'IZ'=1",
        "1001 t:SET_PARAM 'XF'=1", R"(1001 t:%c$="AB";%u$="JOE")"}},
      {"X@ORDERS@AB", 0, "", "", {R"(1001 t:prefix """\""")", "1001 t:SET_PARAM 'IZ'=1",
                                  "1001 t:SET_PARAM 'XF'=1", R"(1001 t:%c$="AB";%u$="")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading the definition also clears the log, so each case sees only its own commands.
    define(kOrders);
    KVSetEnvMode(env_, 2, c.dirty);
    setMode(6, c.workDir);
    setMode(7, c.prefix);
    const int32_t h = open(c.name);
    ASSERT_GT(h, 0);
    OpenFile* f = KVK_deffh(h);
    ASSERT_NE(f, reinterpret_cast<OpenFile*>(intptr_t(-1)));
    Lines expected = c.expected;
    // These three lines end the sequence in every case, after the settings that depend on the name
    // and modes.
    for (const char* line : {"1013 *views/view", "1 #N Version", "3 #N Open t:ORDERS"}) {
      expected.push_back(withObject(line, f->viewObject));
    }
    EXPECT_EQ(commands(), expected);

    // The view's description, as a client reads it.
    EXPECT_EQ(f->view, 1);
    EXPECT_STREQ(f->path, c.name);
    EXPECT_EQ(f->fd, 0);
    EXPECT_EQ(f->maxRecordLength, 8192);
    EXPECT_EQ(f->dataLength, 8192);
    EXPECT_EQ(f->recordBufSize, 8201);
    EXPECT_EQ(f->keyLength + f->keyBufSize + f->blockSize + f->recordCount + f->lastKey, 0);
    EXPECT_EQ(f->segField[0], 255);
    EXPECT_EQ(f->positionKey[0], 255);
    EXPECT_EQ(f->flags, 0);

    // Kept before the close, because f must not be read once its file is gone.
    const int32_t object = f->viewObject;
    ASSERT_EQ(KVK_close(h), 0);
    EXPECT_EQ(commands().back(), "12 #" + std::to_string(object));
    // The handle is no longer valid after the first close, so a second one fails with error 2.
    EXPECT_EQ(KVK_close(h), -1);
    EXPECT_EQ(KVK_geterrno(), 2);
  }
}

// A quotation mark would end the quoted folder early, and a line break would put the rest of the
// text on a line of its own. The same rule holds for the user part of the name.
TEST_F(ViewsFixture, FoldersThatWouldBreakACommandAreRefused) {
  define(kOrders);
  for (const char* text : {"C:\\A\" \"B", "C:\\A\nSET_PARAM 'XI'"}) {
    setMode(6, text);
    EXPECT_EQ(open("X@ORDERS"), -1);
    EXPECT_EQ(KVK_geterrno(), 1);
  }
  setMode(6, "");
  EXPECT_EQ(open("X@ORDERS@A\"B/JOE"), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  // The refusal comes before anything is sent, so not even the settings that precede the prefix's
  // use reach the runtime.
  EXPECT_TRUE(commands().empty());
}

// Follows one view from its first record to past its end and counts the ReadBlock$ calls on the
// way: one for A1 and B2, a second for C3, and none after that.
TEST_F(ViewsFixture, NextReadsTakeRecordsFromOneBlockAtATime) {
  define(kOrders);
  const int32_t h = open("X@ORDERS");
  ASSERT_GT(h, 0);
  EXPECT_EQ(read(h, 2), "A1|Smith|NY");
  EXPECT_EQ(read(h, 2), "B2|Jones|LA");
  EXPECT_EQ(count(commands(), "ReadBlock$ i:10240"), 1);
  // Code 1 gives the record again from the record buffer and does not advance; the next code 2
  // therefore yields C3.
  EXPECT_EQ(read(h, 1), "B2|Jones|LA");
  EXPECT_EQ(read(h, 2), "C3|Brown|NY");
  EXPECT_EQ(count(commands(), "ReadBlock$"), 2);

  char buffer[32];
  // Four of the 11 bytes fit: the result is -2, yet those four are in the buffer.
  EXPECT_EQ(KVK_ExtRead(h, buffer, 4, 1, 0), -2);
  EXPECT_EQ(std::string(buffer, 4), "C3|B");
  // Offset 3 leaves 11 - 3 = 8 bytes, which fit, so the count is returned.
  EXPECT_EQ(KVK_ExtRead(h, buffer, sizeof buffer, 1, 3), 8);
  EXPECT_EQ(std::string(buffer, 8), "Brown|NY");
  EXPECT_EQ(KVK_ExtRead(h, nullptr, 0, 1, 0), 11);

  int32_t r = 0;
  read(h, 2, &r);  // the end marker
  EXPECT_EQ(r, -1);
  EXPECT_EQ(KVK_geterrno(), 4);
  read(h, 2, &r);  // and it stays at the end
  EXPECT_EQ(KVK_geterrno(), 4);
  read(h, 3, &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(KVK_geterrno(), 17);
  // Still 2: the end marker stays in the second block, and read code 3 is refused before a fetch.
  EXPECT_EQ(count(commands(), "ReadBlock$"), 2);

  // Writes and the key utilities have nothing to work on in a view.
  EXPECT_EQ(KVK_write(h, "x", 1, "x", 1), -1);
  EXPECT_EQ(KVK_geterrno(), 17);
  EXPECT_EQ(KVK_GetKey(h, buffer, sizeof buffer, 1), -1);
  EXPECT_EQ(KVK_geterrno(), 17);
}

// Covers the life of a token: made on request, reused while its record is current, restored by
// KVK_setpos, and given up once too many newer copies exist.
TEST_F(ViewsFixture, SeekAndSavedPositions) {
  define(kOrders);
  const int32_t h = open("X@ORDERS");
  ASSERT_GT(h, 0);
  const int32_t object = KVK_deffh(h)->viewObject;
  EXPECT_EQ(KVK_seek(h, "B", 1, 1), 0);
  // Key number 1 reaches the runtime as 0.
  EXPECT_EQ(commands().back(), "3 #" + std::to_string(object) + " ReadFirst$ t:B i:0");
  EXPECT_EQ(KVK_deffh(h)->scanContinues, 0);
  EXPECT_EQ(read(h, 1), "B2|Jones|LA");

  const int32_t first = KVK_getpos(h);
  EXPECT_GT(first, 0);
  EXPECT_EQ(KVK_getpos(h), first);  // the same record keeps its token
  // The seek stopped at B2 without a block, so this first fetch starts with the record after it.
  EXPECT_EQ(read(h, 2), "C3|Brown|NY");
  const int32_t second = KVK_getpos(h);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  EXPECT_EQ(KVK_setpos(h, first), 0);
  EXPECT_EQ(read(h, 1), "B2|Jones|LA");
  EXPECT_EQ(KVK_setpos(h, first), 0);
  EXPECT_EQ(KVK_setpos(h, second), 0);
  EXPECT_EQ(read(h, 1), "C3|Brown|NY");
  // Tokens the view never handed out name nothing.
  for (int32_t made : {0, -1, second + 1, first + 1000, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
    EXPECT_EQ(KVK_setpos(h, made), -1) << made;
  }
  EXPECT_EQ(read(h, 1), "C3|Brown|NY");

  // Only the most recent copies are kept: the oldest token is given up.
  for (size_t i = 1; i < kv::kMaxSavedPositions; ++i) {
    ASSERT_EQ(KVK_seek(h, "A", 1, 1), 0);
    ASSERT_GT(KVK_getpos(h), second);
  }
  EXPECT_EQ(KVK_setpos(h, first), -1);
  EXPECT_EQ(KVK_setpos(h, second), 0);

  EXPECT_EQ(KVK_seek(h, "Z", 1, 1), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
  // A null key with length 1 is refused with 7 before the runtime is called.
  EXPECT_EQ(KVK_seek(h, nullptr, 1, 1), -1);
  EXPECT_EQ(KVK_geterrno(), 7);
}

// The buffer is filled with q so that bytes the call must leave alone can be recognised.
TEST_F(ViewsFixture, DictionaryEntries) {
  define(kOrders);
  const int32_t h = open("X@ORDERS");
  ASSERT_GT(h, 0);
  char buffer[16];
  std::memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(KVK_dict(h, 0, buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, 'q'));
  // Index 0 is answered by the library itself, without a runtime call.
  EXPECT_EQ(count(commands(), "GetFakeDictEntry$"), 0);
  EXPECT_EQ(KVK_dict(h, 1, buffer, sizeof buffer), 9);
  EXPECT_EQ(std::string(buffer, 9), "NAME|CITY");
  EXPECT_EQ(commands().back(), "3 #" + std::to_string(KVK_deffh(h)->viewObject) + " GetFakeDictEntry$ i:1");
  std::memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(KVK_dict(h, 1, buffer, 4), 4);  // cut to the caller's buffer
  // The fifth byte is still q: the cut entry gets no terminator.
  EXPECT_EQ(std::string(buffer, 5), "NAMEq");
  // The definition has two entries, so 3 is past the last one; -1 is refused by the library.
  for (int32_t index : {3, -1}) {
    EXPECT_EQ(KVK_dict(h, index, buffer, sizeof buffer), -1);
    EXPECT_EQ(KVK_geterrno(), 3);
  }
}

// Checks both the commands sent and their effect: with field 3 restricted to NY, the reads go from
// A1 straight to C3.
TEST_F(ViewsFixture, RestrictionsGoToTheRuntime) {
  define(kOrders);
  const int32_t h = open("X@ORDERS");
  ASSERT_GT(h, 0);
  const std::string object = "#" + std::to_string(KVK_deffh(h)->viewObject);
  EXPECT_EQ(KVK_PutRestrictInfo(h, 0, 3, 0, 0, 1, "NY", 2), 0);
  EXPECT_EQ(commands().back(), "3 " + object + " Restrict i:3 i:1 t:NY");
  EXPECT_EQ(read(h, 2), "A1|Smith|NY");
  EXPECT_EQ(read(h, 2), "C3|Brown|NY");
  EXPECT_EQ(KVK_PutRestrictInfo(h, -1, 0, 0, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(commands().back(), "3 " + object + " ClearRestrict");

  // The first read: criteria, seek, and the record found, unfiltered here.
  const uint8_t criteria[] = {0, 1, 0, 3, 0, 0, 0, 0, 0, 1, 0, 2, 'L', 'A', 0, 1, 0, 1, 'A'};
  char buffer[64];
  uint8_t key[8];
  // Starts at 9 so that the 0 expected below shows the call wrote it.
  uint8_t keyLength = 9;
  // With the criterion for LA in force, the seek for A lands on B2, whose 11 bytes are the result.
  EXPECT_EQ(KVK_read_FIRST(h, buffer, sizeof buffer, 1, key, &keyLength, nullptr, 0, criteria, sizeof criteria), 11);
  EXPECT_EQ(std::string(buffer, 11), "B2|Jones|LA");
  EXPECT_EQ(keyLength, 0);
  const Lines log = commands();
  ASSERT_GE(log.size(), 2u);
  // The criterion has to arrive before the seek, since the runtime applies it when choosing the
  // record.
  EXPECT_EQ(log[log.size() - 2], "3 " + object + " Restrict i:3 i:1 t:LA");
  EXPECT_EQ(log.back(), "3 " + object + " ReadFirst$ t:A i:0");
}

// Both ways into the record buffer, a block read and a seek, must cut 9000 bytes to 8192 without
// an error.
TEST_F(ViewsFixture, RecordsLongerThanTheBufferAreCut) {
  define("view LONG\nrow " + std::string(9000, 'r') + "\n");
  const int32_t h = open("X@LONG");
  ASSERT_GT(h, 0);
  EXPECT_EQ(read(h, 2), std::string(8192, 'r'));
  EXPECT_EQ(KVK_seek(h, "r", 1, 1), 0);
  EXPECT_EQ(KVK_deffh(h)->dataLength, 8192);
  EXPECT_EQ(read(h, 1), std::string(8192, 'r'));
}

// Each fault must end in the error of its method and leave the view closable. A missing text means
// 17 for a block but 3 for a seek, where it says that no record was found.
TEST_F(ViewsFixture, RuntimeThatMisbehaves) {
  struct Case {
    const char* method;
    const char* kind;
    int32_t error;
  } cases[] = {
      {"ReadBlock$", "fail", 17},     {"ReadBlock$", "notext", 17},    {"ReadBlock$", "empty", 17},
      {"ReadBlock$", "badlength", 17}, {"ReadFirst$", "fail", 17},      {"ReadFirst$", "notext", 3},
      {"GetFakeDictEntry$", "fail", 3}, {"GetFakeDictEntry$", "empty", 3}, {"Restrict", "fail", 17},
      {"ClearRestrict", "fail", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.kind);
    define(kOrders);
    const int32_t h = open("X@ORDERS");
    ASSERT_GT(h, 0);
    testRuntimeFault(c.method, c.kind);
    char buffer[64];
    // Stays 0 if no branch below matches the method, so a misspelt case fails the check for -1.
    int32_t r = 0;
    const std::string m = c.method;
    if (m == "ReadBlock$") r = KVK_ExtRead(h, buffer, sizeof buffer, 2, 0);
    if (m == "ReadFirst$") r = KVK_seek(h, "A", 1, 1);
    if (m == "GetFakeDictEntry$") r = KVK_dict(h, 1, buffer, sizeof buffer);
    if (m == "Restrict") r = KVK_PutRestrictInfo(h, 0, 1, 0, 0, 1, "A", 1);
    if (m == "ClearRestrict") r = KVK_PutRestrictInfo(h, -1, 0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(KVK_geterrno(), c.error);
    // The fault is lifted before the close, so that the next case starts with a runtime that
    // behaves.
    testRuntimeFault(c.method, "");
    EXPECT_EQ(KVK_close(h), 0);
  }

  // A block whose count promises more records than it holds.
  define(kOrders);
  int32_t h = open("X@ORDERS");
  ASSERT_GT(h, 0);
  testRuntimeFault("ReadBlock$", "badcount");
  EXPECT_EQ(read(h, 2), "A1|Smith|NY");
  EXPECT_EQ(read(h, 2), "B2|Jones|LA");
  int32_t r = 0;
  // The count says records remain, so no new block is asked for; the length would lie past the end
  // of the block, which gives 17.
  read(h, 2, &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(KVK_geterrno(), 17);

  // A text whose length runs far past what the runtime allocated.
  testRuntimeFault("GetFakeDictEntry$", "lie");
  char buffer[64];
  r = KVK_dict(h, 2, buffer, sizeof buffer);
  // The length the runtime claims cannot be relied on, so the check allows any result from the
  // four real bytes up to the 64 of the buffer.
  EXPECT_GE(r, 4);
  EXPECT_LE(r, 64);
  EXPECT_EQ(std::string(buffer, 4), "CITY");
  EXPECT_EQ(KVK_close(h), 0);
}

// The last column tells whether the runtime's object has to be dropped: it must be whenever it was
// created, whatever failed later. Only the case where creation itself fails sends no drop command.
TEST_F(ViewsFixture, OpenFailures) {
  struct Case {
    const char* definition;
    const char* faultName;
    const char* fault;
    const char* name;
    int32_t error;  // -1: errorNumber unchanged
    bool dropped;
  } cases[] = {
      {"view ORDERS\n", "Version", "zero", "X@ORDERS", 40, true},
      {"version real 0.5\nview ORDERS\n", "", "", "X@ORDERS", 40, true},
      {"view ORDERS\n", "Version", "fail", "X@ORDERS", 40, true},
      {"view ORDERS\n", "", "", "X@NOPE", -1, true},
      {"view ORDERS\n", "*views/view", "fail", "X@ORDERS", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.definition) + c.fault + c.name);
    define(c.definition);
    if (*c.faultName != '\0') testRuntimeFault(c.faultName, c.fault);
    // A seek on handle 0 fails and puts a known 2 in errorNumber, so that an open which leaves it
    // alone can be told from one that sets it.
    KVK_seek(0, nullptr, 0, 0);  // errorNumber 2
    EXPECT_EQ(open(c.name), -1);
    EXPECT_EQ(KVK_geterrno(), c.error == -1 ? 2 : c.error);
    EXPECT_EQ(count(commands(), "12 #"), c.dropped ? 1 : 0);
  }
  // A version with a fraction is accepted as such: 2.5 opens, while 0.5 above is refused with 40.
  define("version real 2.5\nview ORDERS\n");
  const int32_t h = open("X@ORDERS");
  EXPECT_GT(h, 0);
  EXPECT_EQ(KVK_close(h), 0);
}

// Four threads, each with an environment of its own, open and read the view ten times. Every
// thread must see all three records in order, so neither blocks nor objects may mix between them.
TEST_F(ViewsFixture, ThreadsShareTheRuntime) {
  define(kOrders);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const int32_t env = KVK_AllocEnv();
      KVSetEnvMode(env, 8, reinterpret_cast<intptr_t>(runtimeDir_.c_str()));
      for (int i = 0; i < 10; ++i) {
        const int32_t h = KVK_OpenExt(env, "X@ORDERS", nullptr, 0, 0);
        // A wrong record ends the chain before KVK_close, leaving that view to KVK_DeAllocEnv.
        if (h <= 0 || read(h, 2) != "A1|Smith|NY" || read(h, 2) != "B2|Jones|LA" ||
            read(h, 2) != "C3|Brown|NY" || KVK_close(h) != 0) {
          ++wrong;
        }
      }
      KVK_DeAllocEnv(env);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ViewsFixture, RuntimeThatIsNotThere) {
  // The binding is made once per process; this only shows something in a
  // process that has not bound the runtime yet (as ctest runs each test).
  if (kv::runtimeBound()) GTEST_SKIP() << "the runtime is already bound in this process";
  kvtest::TempDir empty;
  setMode(8, empty.path());
  KVK_seek(0, nullptr, 0, 0);  // errorNumber 2
  EXPECT_EQ(open("X@ORDERS"), -1);
  EXPECT_EQ(KVK_geterrno(), 2);
  EXPECT_FALSE(kv::runtimeBound());
}

// The threads share one environment and race for the first binding: all four opens must succeed,
// with one initialisation between them.
TEST_F(ViewsFixture, FirstOpensAtOnceBindTheRuntimeOnce) {
  if (kv::runtimeBound()) GTEST_SKIP() << "the runtime is already bound in this process";
  define(kOrders);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const int32_t h = KVK_OpenExt(env_, "X@ORDERS", nullptr, 0, 0);
      if (h > 0) ++opened;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(kvtest::testRuntime().initializations(), 1);
}

// Tells a missing file from an incomplete one: the search goes on past the first, as the last
// check shows, but stops with failure at the second even when a complete runtime follows.
TEST(ViewsRuntimeSearch, IncompleteRuntimeIsRefused) {
  const std::string file = "\\" + kv::runtimeFileName();
  kvtest::TempDir empty;
  EXPECT_FALSE(kv::probeRuntime({empty.path() + file}));
  EXPECT_FALSE(kv::probeRuntime({kvtest::runtimeFolder("views_incomplete") + file}));
  // An incomplete runtime ends the search; it is not passed over.
  EXPECT_FALSE(kv::probeRuntime(
      {kvtest::runtimeFolder("views_incomplete") + file, kvtest::runtimeFolder("views_runtime") + file}));
  EXPECT_TRUE(kv::probeRuntime({empty.path() + file, kvtest::runtimeFolder("views_runtime") + file}));
}

}  // namespace
