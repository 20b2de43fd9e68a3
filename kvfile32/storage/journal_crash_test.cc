// A writer killed at random moments leaves its file whole, holding exactly
// what it was told had been written.
//
// Each trial starts crash_writer on a file, lets it acknowledge a random
// number of operations (or transactions), kills it, and then checks the file
// through an open of this library (which replays the journal) and the
// structure check: the records must be those of every acknowledged
// operation, plus, all or nothing, those of the one in flight. The number of
// trials is 30, or KV_CRASH_TRIALS (scripts/crash-test.sh runs more).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/check/structure_check.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/journal_test_support.h"
#include "platform/file.h"
#include "platform/process.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace {

using Records = std::map<std::string, std::string>;

struct LogGroup {
  std::vector<std::string> lines;  // "I n v", "U n v", "R n v"
  bool acknowledged = false;
};

std::vector<LogGroup> readLog(const std::string& hostPath) {
  std::vector<LogGroup> groups;
  std::ifstream in(hostPath, std::ios::binary);
  std::string line;
  LogGroup current;
  while (std::getline(in, line)) {
    if (line == "S") {
      if (!current.lines.empty()) groups.push_back(current);
      current = LogGroup();
    } else if (line == "A" || line == "X") {
      current.acknowledged = line == "A";
      groups.push_back(current);
      current = LogGroup();
    } else if (!line.empty()) {
      current.lines.push_back(line);
    }
  }
  if (!current.lines.empty()) groups.push_back(current);
  return groups;
}

void applyGroup(Records& records, const LogGroup& group) {
  for (const std::string& line : group.lines) {
    std::istringstream fields(line);
    char kind = 0;
    uint32_t n = 0;
    uint32_t version = 0;
    fields >> kind >> n >> version;
    const std::string key = kvtest::journalKey(n);
    if (kind == 'R') {
      records.erase(key);
    } else {
      records[key] = kvtest::journalData(n, version);
    }
  }
}

int64_t logLines(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  int64_t acks = 0;
  std::string line;
  while (std::getline(in, line)) acks += line == "A" ? 1 : 0;
  return acks;
}

int trialCount() {
  const char* text = std::getenv("KV_CRASH_TRIALS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 30;
}

struct Outcome {
  int damaged = 0;      // files the check or a read found at fault
  int64_t lost = 0;     // acknowledged operations missing (or changed)
  int halfDone = 0;     // operations in flight found half applied
};

// One trial: returns what it found.
void runTrial(const kvtest::TempDir& dir, int trial, uint32_t seed, Outcome& outcome) {
  std::mt19937 random(seed);
  const bool dataBlocks = trial % 3 != 2;
  const char* modes[] = {"single", "tx", "exclusive"};
  const std::string mode = modes[trial % 3 == 2 ? random() % 2 : trial % 3];
  const std::string name = "crash" + std::to_string(trial) + ".dat";
  const std::string path = dir.file(name);
  ASSERT_TRUE(kv::createKeyedFile(path, kvtest::journalLayout(dataBlocks)).ok());
  const std::string log = dir.hostFile(name + ".log");
  const std::string ready = dir.hostFile(name + ".ready");
  // Two runs on the same file: the second starts from what the first left.
  for (int run = 0; run < 2; ++run) {
    const std::string readyRun = ready + std::to_string(run);
    kvp::Process child = kvp::startProcess(
        kvtest::helperProgram("crash_writer"),
        {path, log, std::to_string(random()), mode, readyRun});
    ASSERT_NE(child.handle, 0);
    const int64_t target = logLines(log) + 1 + static_cast<int64_t>(random() % 150);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logLines(log) < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kvp::killProcess(child);
    kvp::waitProcess(child);
  }

  Records found;
  int32_t error = 0;
  const bool readable = kvtest::readAllRecords(path, found, error);
  const kv::CheckReport report = kv::checkFile(path);
  if (!readable || !report.ok()) {
    ++outcome.damaged;
    ADD_FAILURE() << "trial " << trial << " (" << mode << "): read error " << error << "\n"
                  << kv::describeReport(report);
  }
  const std::vector<LogGroup> groups = readLog(log);
  Records expected;
  for (const LogGroup& g : groups) {
    if (g.acknowledged) applyGroup(expected, g);
  }
  // The group in flight at each kill may have reached the file, whole or
  // not at all; the next run starts from the file as it found it.
  std::vector<size_t> pending;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].acknowledged) pending.push_back(i);
  }
  for (uint32_t mask = 0; mask < (1u << pending.size()); ++mask) {
    Records model;
    for (size_t i = 0, p = 0; i < groups.size(); ++i) {
      if (groups[i].acknowledged) {
        applyGroup(model, groups[i]);
      } else if (((mask >> p++) & 1) != 0) {
        applyGroup(model, groups[i]);
      }
    }
    if (found == model) return;
  }
  // Records of acknowledged operations that are missing or differ.
  int64_t lost = 0;
  std::string example;
  for (const auto& r : expected) {
    auto it = found.find(r.first);
    if (it == found.end() || it->second != r.second) {
      if (lost++ == 0) example = r.first + ": \"" + r.second + "\" found \"" + (it == found.end() ? std::string("none") : it->second) + "\"";
    }
  }
  if (lost == 0) ++outcome.halfDone;
  outcome.lost += lost;
  ADD_FAILURE() << "trial " << trial << " (" << mode << "): " << found.size() << " records, " << expected.size()
                << " expected, " << lost << " acknowledged ones lost or changed, as " << example;
}

TEST(JournalCrash, KilledWritersLeaveWholeFilesWithEveryAcknowledgedOperation) {
  kvtest::TempDir dir;
  const int trials = trialCount();
  std::random_device device;
  const uint32_t base = device();
  Outcome outcome;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("seed base " + std::to_string(base));
    runTrial(dir, trial, base + static_cast<uint32_t>(trial), outcome);
  }
  std::printf("crash test: %d trials (%d kills), %d files damaged, %lld acknowledged operations lost, %d half done\n",
              trials, 2 * trials, outcome.damaged, static_cast<long long>(outcome.lost), outcome.halfDone);
  EXPECT_EQ(outcome.damaged, 0);
  EXPECT_EQ(outcome.lost, 0);
  EXPECT_EQ(outcome.halfDone, 0);
}

}  // namespace
