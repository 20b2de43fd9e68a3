// write_bench: how fast the library writes, reads and removes records.
//
//   write_bench [COUNT [FOLDER]]
//
// Creates a keyed file with data blocks and 4 KiB blocks in FOLDER (the
// system's temporary folder by default), then times, through the exported
// functions, one phase after the other:
//
//   load     COUNT inserts of a 10-byte key and 100 data bytes, in random
//            key order
//   seek     COUNT random seeks, each followed by a read of the record
//   scan     one pass over every record in key order
//   update   COUNT / 5 random updates (new data, same key)
//   remove   COUNT / 5 random removals
//   check    the structure check of the whole file
//
// and prints the operations per second of each. COUNT is 1,000,000 unless
// given. Every operation's result is checked; a failure ends the run with
// exit status 1. The file is removed at the end.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_layout.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

constexpr int32_t kKeyLength = 10;
constexpr int32_t kDataLength = 100;

kv::FileLayout benchLayout() {
  kv::FileLayout layout;
  layout.blockSize = 4096;
  layout.dataBlocks = true;
  layout.keyLength = kKeyLength;
  layout.maxRecordLength = kDataLength;
  layout.fillPercent = 10;  // a block takes records until less than 10% of it is free
  return layout;
}

void keyOf(uint32_t n, char* key) {
  char text[16];
  std::snprintf(text, sizeof text, "%010" PRIu32, n);
  std::memcpy(key, text, kKeyLength);
}

void dataOf(uint32_t n, uint32_t version, char* data) {
  for (int32_t i = 0; i < kDataLength; ++i) data[i] = static_cast<char>('A' + (n * 7 + version * 13 + i) % 26);
}

class Phase {
 public:
  explicit Phase(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  void done(int64_t operations) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("%-8s %10lld ops %9.2f s %12.0f ops/s\n", name_, static_cast<long long>(operations), seconds,
                seconds > 0 ? static_cast<double>(operations) / seconds : 0.0);
    std::fflush(stdout);
  }

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

int fail(const char* what, uint32_t n) {
  std::fprintf(stderr, "write_bench: %s of record %" PRIu32 " failed: error %d (%s)\n", what, n, KVK_geterrno(),
               KVK_strerr());
  return 1;
}

int run(const std::string& path, uint32_t count) {
  const kv::LayoutResult made = kv::createKeyedFile(path, benchLayout());
  if (!made.ok()) {
    std::fprintf(stderr, "write_bench: cannot create %s: %s\n", path.c_str(), made.message.c_str());
    return 1;
  }
  const int32_t env = KVK_AllocEnv();
  const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  if (handle <= 0) return fail("open", 0);

  std::mt19937 rng(12345u);
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  char key[kKeyLength];
  char data[kDataLength];
  char buffer[kKeyLength + kDataLength];

  {
    Phase phase("load");
    for (uint32_t n : order) {
      keyOf(n, key);
      dataOf(n, 0, data);
      if (KVK_insert(handle, data, kDataLength, key, kKeyLength) != 0) return fail("insert", n);
    }
    phase.done(count);
  }
  std::uniform_int_distribution<uint32_t> any(0, count - 1);
  {
    Phase phase("seek");
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t n = any(rng);
      keyOf(n, key);
      if (KVK_seek(handle, key, kKeyLength, 1) != 0) return fail("seek", n);
      if (KVK_read(handle, buffer, sizeof buffer, 1) != static_cast<int32_t>(sizeof buffer)) return fail("read", n);
    }
    phase.done(count);
  }
  {
    Phase phase("scan");
    int64_t seen = 0;
    KVK_seek(handle, "", 0, 1);
    while (KVK_read(handle, buffer, sizeof buffer, 2) == static_cast<int32_t>(sizeof buffer)) ++seen;
    if (KVK_geterrno() != 4 || seen != count) {
      std::fprintf(stderr, "write_bench: the scan saw %lld of %" PRIu32 " records (error %d)\n",
                   static_cast<long long>(seen), count, KVK_geterrno());
      return 1;
    }
    phase.done(seen);
  }
  const uint32_t changes = count / 5;
  {
    Phase phase("update");
    for (uint32_t i = 0; i < changes; ++i) {
      const uint32_t n = any(rng);
      keyOf(n, key);
      dataOf(n, i + 1, data);
      if (KVK_update(handle, data, kDataLength, key, kKeyLength) != 0) return fail("update", n);
    }
    phase.done(changes);
  }
  {
    // Distinct records: the first `changes` of a fresh shuffle.
    std::shuffle(order.begin(), order.end(), rng);
    Phase phase("remove");
    for (uint32_t i = 0; i < changes; ++i) {
      keyOf(order[i], key);
      if (KVK_remove(handle, key, kKeyLength) != 0) return fail("remove", order[i]);
    }
    phase.done(changes);
  }
  if (KVK_close(handle) != 0) return fail("close", 0);
  KVK_DeAllocEnv(env);
  {
    Phase phase("check");
    const kv::CheckReport report = kv::checkFile(path);
    phase.done(report.counts.records);
    if (!report.ok()) {
      std::fprintf(stderr, "write_bench: the structure check found faults:\n%s", kv::describeReport(report).c_str());
      return 1;
    }
    if (report.counts.records != static_cast<int64_t>(count - changes)) {
      std::fprintf(stderr, "write_bench: %lld records left, %" PRIu32 " expected\n",
                   static_cast<long long>(report.counts.records), count - changes);
      return 1;
    }
    std::printf("file: %lld data blocks, %lld key blocks, key 0 of depth %d\n",
                static_cast<long long>(report.counts.dataBlocks), static_cast<long long>(report.counts.keyBlocks),
                report.counts.treeDepth[0]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = 1000000;
  if (argc > 1) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 10 || value > 10000000) {
      std::fprintf(stderr, "usage: write_bench [COUNT [FOLDER]]   (COUNT from 10 to 10000000)\n");
      return 2;
    }
    count = static_cast<uint32_t>(value);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path(ec);
  const fs::path host = folder / ("write_bench_" + std::to_string(kvp::currentProcessId()) + ".dat");
  const std::string path = kvp::fromHostPath(host.string());
  if (path.empty()) {
    std::fprintf(stderr, "write_bench: %s has no name the library can open\n", host.string().c_str());
    return 1;
  }
  std::printf("write_bench: %" PRIu32 " records of a %d-byte key and %d data bytes, 4 KiB blocks, in %s\n", count,
              kKeyLength, kDataLength, host.string().c_str());
  const int status = run(path, count);
  fs::remove(host, ec);
  return status;
}
