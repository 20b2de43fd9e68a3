// Failing writes, reads and locks leave the file as it was before the
// operation, or, when the operation reported success, as it is after it.
//
// For a sample of operations (insert, update, remove, a transaction of many
// changes, an insert into an exclusively opened file), on files with data
// blocks and with record slots, the file layer is made to fail the Nth
// write of the operation for every N it makes (once, and from then on as a
// full disk does), and a sample of its reads and locks. After each trial the
// file is opened again (which replays the journal), checked, and read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvfile32/check/structure_check.h"
#include "kvfile32/storage/journal_test_support.h"
#include "platform/file.h"
#include "platform/file_faults.h"
#include "testing/temp_dir.h"

namespace {

using Records = std::map<std::string, std::string>;

constexpr uint32_t kBaseRecords = 80;  // keys 0, 2, 4, ...
constexpr uint64_t kMostTrials = 40;   // per operation and kind of call

struct Operation {
  const char* name;
  int32_t openFlags;
  std::function<bool(int32_t env, int32_t handle)> run;
  std::function<void(Records&)> effect;
};

bool insertRecord(int32_t handle, uint32_t n, uint32_t version) {
  const std::string key = kvtest::journalKey(n);
  const std::string data = kvtest::journalData(n, version);
  return KVK_insert(handle, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
}

bool updateRecord(int32_t handle, uint32_t n, uint32_t version) {
  const std::string key = kvtest::journalKey(n);
  const std::string data = kvtest::journalData(n, version);
  return KVK_update(handle, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
}

bool removeRecord(int32_t handle, uint32_t n) {
  const std::string key = kvtest::journalKey(n);
  return KVK_remove(handle, key.data(), kvtest::kJournalKeyLength) == 0;
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back({"insert", 0, [](int32_t, int32_t h) { return insertRecord(h, 41, 7); },
                 [](Records& r) { r[kvtest::journalKey(41)] = kvtest::journalData(41, 7); }});
  ops.push_back({"update", 0, [](int32_t, int32_t h) { return updateRecord(h, 40, 9); },
                 [](Records& r) { r[kvtest::journalKey(40)] = kvtest::journalData(40, 9); }});
  ops.push_back({"remove", 0, [](int32_t, int32_t h) { return removeRecord(h, 20); },
                 [](Records& r) { r.erase(kvtest::journalKey(20)); }});
  ops.push_back({"transaction", 0,
                 [](int32_t env, int32_t h) {
                   bool ok = KVK_BeginTX(env) == 0;
                   for (uint32_t n = 1; ok && n < 60; n += 2) ok = insertRecord(h, n, 3);
                   ok = ok && updateRecord(h, 10, 4) && removeRecord(h, 12);
                   if (!ok) {
                     KVK_RollbackTX(env);
                     return false;
                   }
                   return KVK_CommitTX(env) == 0;
                 },
                 [](Records& r) {
                   for (uint32_t n = 1; n < 60; n += 2) r[kvtest::journalKey(n)] = kvtest::journalData(n, 3);
                   r[kvtest::journalKey(10)] = kvtest::journalData(10, 4);
                   r.erase(kvtest::journalKey(12));
                 }});
  // Removes enough keys that key blocks merge (the merged buffers change
  // their addresses in the cache).
  ops.push_back({"removes with merges", 0,
                 [](int32_t env, int32_t h) {
                   bool ok = KVK_BeginTX(env) == 0;
                   for (uint32_t n = 0; ok && n < 2 * kBaseRecords - 20; n += 2) ok = removeRecord(h, n);
                   if (!ok) {
                     KVK_RollbackTX(env);
                     return false;
                   }
                   return KVK_CommitTX(env) == 0;
                 },
                 [](Records& r) {
                   for (uint32_t n = 0; n < 2 * kBaseRecords - 20; n += 2) r.erase(kvtest::journalKey(n));
                 }});
  ops.push_back({"exclusive insert", 0x0400, [](int32_t, int32_t h) { return insertRecord(h, 43, 5); },
                 [](Records& r) { r[kvtest::journalKey(43)] = kvtest::journalData(43, 5); }});
  return ops;
}

class JournalFaults : public ::testing::TestWithParam<bool> {
 protected:
  // A new file with the base records; their records in `records`.
  std::string baseFile(Records& records) {
    const std::string path = dir_.file("f" + std::to_string(files_++) + ".dat");
    EXPECT_TRUE(kv::createKeyedFile(path, kvtest::journalLayout(GetParam())).ok());
    const int32_t env = KVK_AllocEnv();
    const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
    records.clear();
    for (uint32_t n = 0; n < 2 * kBaseRecords; n += 2) {
      EXPECT_TRUE(insertRecord(h, n, 1));
      records[kvtest::journalKey(n)] = kvtest::journalData(n, 1);
    }
    EXPECT_EQ(KVK_close(h), 0);
    KVK_DeAllocEnv(env);
    return path;
  }

  // Runs `op` on a new base file with the Nth call of `kind` failing (0:
  // none); returns the calls of that kind the run made.
  uint64_t trial(const Operation& op, kvp::FaultKind kind, uint64_t nth, bool sticky) {
    Records before;
    const std::string path = baseFile(before);
    Records after = before;
    op.effect(after);
    const int32_t env = KVK_AllocEnv();
    kvp::armFileFault(kind, nth, sticky);
    const int32_t h = KVK_OpenExt(env, path.c_str(), nullptr, 0, op.openFlags);
    const bool ok = h != -1 && op.run(env, h);
    const int32_t error = KVK_geterrno();
    if (h != -1) KVK_close(h);
    const uint64_t calls = kvp::fileCallCount(kind);
    kvp::armFileFault(kind, 0, false);
    KVK_DeAllocEnv(env);  // closes what a failed close left open

    ++trials_;
    Records found;
    int32_t readError = 0;
    const bool readable = kvtest::readAllRecords(path, found, readError);
    const kv::CheckReport report = kv::checkFile(path);
    const std::string where = std::string(op.name) + ", call " + std::to_string(nth) + (sticky ? " on" : "");
    if (!readable || !report.ok()) {
      ++damaged_;
      ADD_FAILURE() << where << ": read error " << readError << "\n" << kv::describeReport(report);
    } else if (found != (ok ? after : before)) {
      ++wrong_;
      ADD_FAILURE() << where << ": the operation " << (ok ? "succeeded" : "failed with " + std::to_string(error))
                    << " but the file holds " << found.size() << " records ("
                    << (found == after ? "all of it" : found == before ? "none of it" : "part of it") << ")";
    }
    return calls;
  }

  void runAll(kvp::FaultKind kind, bool sticky) {
    for (const Operation& op : operations()) {
      const uint64_t calls = trial(op, kind, 0, false);
      // An insert into data blocks of an exclusive file takes no lock at
      // all: no header lock, and the new record's lock would not outlive it.
      if (kind == kvp::FaultKind::Lock && calls == 0) continue;
      ASSERT_GT(calls, 0u) << op.name;
      // Every call when there are few, else a spread sample of them.
      const uint64_t step = calls <= kMostTrials ? 1 : (calls + kMostTrials - 1) / kMostTrials;
      for (uint64_t n = 1; n <= calls; n += step) trial(op, kind, n, sticky);
    }
  }

  void TearDown() override {
    std::printf("fault injection (%s): %d trials, %d files damaged, %d with a wrong outcome\n",
                GetParam() ? "data blocks" : "record slots", trials_, damaged_, wrong_);
  }

  kvtest::TempDir dir_;
  int files_ = 0;
  int trials_ = 0;
  int damaged_ = 0;
  int wrong_ = 0;
};

TEST_P(JournalFaults, EveryFailingWriteLeavesTheFileBeforeOrAfter) {
  runAll(kvp::FaultKind::Write, false);
  runAll(kvp::FaultKind::Write, true);
}

TEST_P(JournalFaults, FailingReadsAndLocksLeaveTheFileBeforeOrAfter) {
  runAll(kvp::FaultKind::Read, false);
  runAll(kvp::FaultKind::Lock, false);
}

INSTANTIATE_TEST_SUITE_P(Files, JournalFaults, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DataBlocks" : "RecordSlots");
                         });

}  // namespace
