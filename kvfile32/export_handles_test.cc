// Every export that takes a file handle refuses one that names no open file
// (0, -1, garbage, a closed handle) with -1 and error 2, without touching
// the caller's buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/storage/file_creator.h"
#include "testing/temp_dir.h"

namespace {

// One row of the table: the name labels a failed expectation, and the call takes the handle as its
// only open argument, which lets exports with different signatures run through one loop.
struct HandleExport {
  const char* name;
  std::function<int32_t(int32_t)> call;
};

// The lambdas copy the pointers, not the bytes, so both buffers must outlive the returned vector.
// `buf` needs room for at least 64 bytes, the length the reading calls pass on. A new export that
// takes a file handle and returns int32_t gets its row here.
std::vector<HandleExport> handleExports(uint8_t* buf, uint8_t* len) {
  const int32_t n = 64;
  return {
      {"KVK_close", [](int32_t h) { return KVK_close(h); }},
      {"KVK_dict", [=](int32_t h) { return KVK_dict(h, 0, buf, n); }},
      {"KVK_RawRead", [](int32_t h) { return KVK_RawRead(h, 1); }},
      {"KVK_RawReadMode", [](int32_t h) { return KVK_RawReadMode(0, h, 1); }},
      {"KVK_UnlockRecord", [](int32_t h) { return KVK_UnlockRecord(h, -1); }},
      {"KVK_ExtUnlock", [](int32_t h) { return KVK_ExtUnlock(h, 1); }},
      {"KVK_seek", [=](int32_t h) { return KVK_seek(h, "A", 1, 0); }},
      {"KVK_getpos", [](int32_t h) { return KVK_getpos(h); }},
      {"KVK_setpos", [](int32_t h) { return KVK_setpos(h, 512); }},
      {"KVK_keyadjust", [=](int32_t h) { return KVK_keyadjust(h, buf, 1, 0); }},
      {"KVK_GetKey", [=](int32_t h) { return KVK_GetKey(h, buf, n, 0); }},
      {"KVK_read", [=](int32_t h) { return KVK_read(h, buf, n, 0); }},
      {"KVK_ExtRead", [=](int32_t h) { return KVK_ExtRead(h, buf, n, 0, 0); }},
      {"KVK_ExtReadDirect", [=](int32_t h) { return KVK_ExtReadDirect(h, buf, n, 0, 0, 513); }},
      {"KVK_PutRestrictInfo", [](int32_t h) { return KVK_PutRestrictInfo(h, 0, 1, 0, 0, 1, "A", 1); }},
      {"KVK_RestrictedRead", [=](int32_t h) { return KVK_RestrictedRead(h, buf, n, 0, nullptr, len, nullptr, 0, 0); }},
      {"KVK_read_ODBC", [=](int32_t h) { return KVK_read_ODBC(h, buf, n, 0, nullptr, len, nullptr, 0); }},
      {"KVK_read_FIRST", [=](int32_t h) { return KVK_read_FIRST(h, buf, n, 0, nullptr, len, nullptr, 0, nullptr, 0); }},
      {"KVK_ExtWrite", [](int32_t h) { return KVK_ExtWrite(h, "data", 4, "KEY", 3, 0, 0); }},
      {"KVK_write", [](int32_t h) { return KVK_write(h, "data", 4, "KEY", 3); }},
      {"KVK_insert", [](int32_t h) { return KVK_insert(h, "data", 4, "KEY", 3); }},
      {"KVK_update", [](int32_t h) { return KVK_update(h, "data", 4, "KEY", 3); }},
      {"KVK_remove", [](int32_t h) { return KVK_remove(h, "KEY", 3); }},
      {"KVK_BeginTX_fh", [](int32_t h) { return KVK_BeginTX_fh(h); }},
      {"KVK_CommitTX_fh", [](int32_t h) { return KVK_CommitTX_fh(h); }},
      {"KVK_RollbackTX_fh", [](int32_t h) { return KVK_RollbackTX_fh(h); }},
  };
}

TEST(ExportedInterface, EveryHandleExportRefusesHandlesThatNameNoFile) {
  kvtest::TempDir dir;
  kv::FileLayout layout;
  layout.keyLength = 3;
  layout.maxRecordLength = 20;
  // Opening and closing a real file yields a handle that was valid a moment ago, which a check for
  // plausible values alone would let through.
  const std::string path = dir.file("CLOSED.DAT");
  ASSERT_TRUE(kv::createKeyedFile(path, layout).ok());
  const int32_t closed = KVK_open(path.c_str());
  // Stops the test here on a failed open, since a handle that never named a file would not
  // exercise the closed case.
  ASSERT_GT(closed, 0);
  ASSERT_EQ(KVK_close(closed), 0);

  uint8_t buffer[64];
  uint8_t keyLength = 0x5A;
  for (const HandleExport& e : handleExports(buffer, &keyLength)) {
    for (int32_t bad : {0, -1, closed, 0x7fffffff, static_cast<int32_t>(0x80000000), 12345}) {
      // Refilled before each call, so that a write by one export is not blamed on the next one.
      std::memset(buffer, 0xA5, sizeof buffer);
      EXPECT_EQ(e.call(bad), -1) << e.name << "(" << bad << ")";
      EXPECT_EQ(KVK_geterrno(), 2) << e.name << "(" << bad << ")";
      EXPECT_EQ(buffer[0], 0xA5) << e.name << " wrote into the caller's buffer";
    }
  }
  // KVK_deffh returns a pointer and so does not fit the int32_t table. Its failure value is -1
  // widened to pointer size, not null, hence the cast through intptr_t.
  for (int32_t bad : {0, -1, closed}) {
    EXPECT_EQ(KVK_deffh(bad), reinterpret_cast<OpenFile*>(static_cast<intptr_t>(-1)));
    EXPECT_EQ(KVK_geterrno(), 2);
  }
}

}  // namespace
