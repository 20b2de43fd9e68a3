// crash_writer: writes random inserts, updates and removes into a keyed file
// until it is killed, telling its parent what it did.
//
//   crash_writer FILE LOG SEED MODE READY
//
// MODE "single": every operation on its own; "tx": transactions of 1 to 12
// operations; "exclusive": single operations on a file opened exclusively.
// Before each operation (or transaction) it appends to LOG the lines of what
// it is about to do ("I|U|R n version"), then, once the call (or the
// commit) returned success, the line "A". A transaction whose commit failed
// is rolled back and marked "X"; a single failure too. Each line reaches the
// log in one write, so a kill leaves whole lines. A run starts with "S". READY is written once the
// file is open. It ends by itself after 100,000 operations or 60 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/storage/journal_test_support.h"
#include "testing/peer_process.h"

namespace {

struct Op {
  char kind;  // I, U, R
  uint32_t n;
  uint32_t version;
};

class Log {
 public:
  explicit Log(const char* path) : file_(std::fopen(path, "ab")) {}
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  void line(const std::string& text) {
    std::string l = text + "\n";
    std::fwrite(l.data(), 1, l.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

bool apply(int32_t handle, const Op& op) {
  const std::string key = kvtest::journalKey(op.n);
  if (op.kind == 'R') return KVK_remove(handle, key.data(), kvtest::kJournalKeyLength) == 0;
  const std::string data = kvtest::journalData(op.n, op.version);
  if (op.kind == 'I') {
    return KVK_insert(handle, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
  }
  return KVK_update(handle, data.data(), kvtest::kJournalDataLength, key.data(), kvtest::kJournalKeyLength) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: crash_writer FILE LOG SEED MODE READY\n");
    return 2;
  }
  const std::string path = argv[1];
  Log log(argv[2]);
  std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  const std::string mode = argv[4];
  if (!log.ok()) return 2;
  // The records the file holds as far as this process knows: number to version.
  std::map<uint32_t, uint32_t> present;
  {
    std::map<std::string, std::string> all;
    int32_t error = 0;
    if (!kvtest::readAllRecords(path, all, error)) {
      std::fprintf(stderr, "crash_writer: reading %s failed with %d\n", path.c_str(), error);
      return 1;
    }
    for (const auto& r : all) {
      const uint32_t n = static_cast<uint32_t>(std::strtoul(r.first.c_str(), nullptr, 10));
      const size_t v = r.second.find(" v");
      present[n] = v == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(r.second.c_str() + v + 2, nullptr, 10));
    }
  }
  const int32_t env = KVK_AllocEnv();
  const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, mode == "exclusive" ? 0x0400 : 0);
  if (handle == -1) {
    std::fprintf(stderr, "crash_writer: open failed with %d\n", KVK_geterrno());
    return 1;
  }
  log.line("S");  // a new run: what the last one left unacknowledged ends here
  kvtest::writeMarker(argv[5], "1");
  uint32_t version = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) break;
    const size_t count = mode == "tx" ? 1 + random() % 12 : 1;
    std::vector<Op> ops;
    std::map<uint32_t, uint32_t> after = present;
    for (size_t k = 0; k < count; ++k) {
      Op op;
      op.n = random() % kvtest::kJournalKeySpace;
      op.version = ++version;
      const bool has = after.count(op.n) != 0;
      if (!has) {
        op.kind = 'I';
        after[op.n] = op.version;
      } else if (random() % 3 == 0) {
        op.kind = 'R';
        after.erase(op.n);
      } else {
        op.kind = 'U';
        after[op.n] = op.version;
      }
      ops.push_back(op);
    }
    std::string intent;
    for (const Op& op : ops) {
      char text[48];
      std::snprintf(text, sizeof text, "%c %u %u", op.kind, op.n, op.version);
      if (!intent.empty()) intent += "\n";
      intent += text;
    }
    log.line(intent);
    bool ok = true;
    if (mode == "tx") {
      ok = KVK_BeginTX(env) == 0;
      for (const Op& op : ops) ok = ok && apply(handle, op);
      ok = ok && KVK_CommitTX(env) == 0;
      if (!ok) KVK_RollbackTX(env);
    } else {
      ok = apply(handle, ops[0]);
    }
    if (!ok) {
      std::fprintf(stderr, "crash_writer: operation failed with %d\n", KVK_geterrno());
      log.line("X");
      return 1;
    }
    log.line("A");
    present = after;
  }
  KVK_close(handle);
  KVK_DeAllocEnv(env);
  return 0;
}
