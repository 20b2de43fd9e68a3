// compare: the project's workload on this library and on its peers.
//
//   compare STORE COUNT [--seed N] [--threads N] [--folder DIR] [--label TEXT]
//
// STORE is kvfile32, lmdb, bdb or sqlite. In a fresh folder under DIR (the
// system's temporary folder by default) the program creates the store and
// times, one phase after the other, with records of a 10-byte key and 100
// data bytes and keys in an order drawn from the seed:
//
//   insert1     COUNT inserts, one per operation
//   get1        COUNT random seeks + reads, one thread
//   getN        COUNT random seeks + reads spread over N threads (4)
//   scan        every record in key order
//   update1     COUNT / 5 random updates, one per operation
//   updateTx    COUNT / 5 random updates in groups of 1000
//   remove1     COUNT / 5 removes of distinct records, one per operation
//   removeTx    COUNT / 5 removes of other distinct records, groups of 1000
//   insertTx    COUNT inserts into a second, fresh store, groups of 1000
//
// and prints one line per phase, "result LABEL PHASE OPERATIONS SECONDS",
// then "rss LABEL KILOBYTES" (the process's maximum resident set). Every
// result is checked; a failure ends the run with exit status 1. The folder
// is removed at the end. bench/compare.sh runs it for every store and makes
// the report.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/compare_store.h"

namespace {

using bench::kDataLength;
using bench::kKeyLength;
constexpr uint32_t kGroup = 1000;

void keyOf(uint32_t n, char* key) {
  char text[16];
  std::snprintf(text, sizeof text, "%010" PRIu32, n);
  std::memcpy(key, text, kKeyLength);
}

void dataOf(uint32_t n, uint32_t version, char* data) {
  for (int i = 0; i < kDataLength; ++i) data[i] = static_cast<char>('A' + (n * 7 + version * 13 + i) % 26);
}

struct Options {
  std::string store;
  uint32_t count = 0;
  uint32_t seed = 12345;
  int threads = 4;
  std::string folder;
  std::string label;
};

class Run {
 public:
  Run(const Options& options, std::unique_ptr<bench::Store> (*make)()) : options_(options), make_(make) {}

  int all(const std::filesystem::path& folder) {
    const uint32_t count = options_.count;
    std::mt19937 rng(options_.seed);
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    std::unique_ptr<bench::Store> store;
    if (!open(folder / "a", store)) return 1;
    if (!load("insert1", *store, order, 1)) return 1;
    if (!lookups("get1", *store, 1)) return 1;
    if (!lookups("get" + std::to_string(options_.threads), *store, options_.threads)) return 1;

    const auto scanStart = std::chrono::steady_clock::now();
    const int64_t seen = store->scan();
    if (seen != count) return fail(*store, "scan (saw " + std::to_string(seen) + " records)");
    report("scan", seen, scanStart);

    const uint32_t changes = count / 5;
    std::uniform_int_distribution<uint32_t> any(0, count - 1);
    std::vector<uint32_t> picks(changes);
    for (const uint32_t group : {1u, kGroup}) {
      for (uint32_t& n : picks) n = any(rng);
      if (!writes(group == 1 ? "update1" : "updateTx", *store, picks, group, true)) return 1;
    }
    std::shuffle(order.begin(), order.end(), rng);
    for (const uint32_t group : {1u, kGroup}) {
      const uint32_t first = group == 1 ? 0 : changes;
      std::vector<uint32_t> victims(order.begin() + first, order.begin() + first + changes);
      if (!writes(group == 1 ? "remove1" : "removeTx", *store, victims, group, false)) return 1;
    }
    const int64_t left = store->scan();
    if (left != count - 2 * changes) return fail(*store, "the count after removes (" + std::to_string(left) + ")");
    store->close();
    store.reset();

    std::shuffle(order.begin(), order.end(), rng);
    if (!open(folder / "b", store)) return 1;
    if (!load("insertTx", *store, order, kGroup)) return 1;
    if (store->scan() != count) return fail(*store, "the count after the grouped load");
    store->close();
    return 0;
  }

 private:
  bool open(const std::filesystem::path& where, std::unique_ptr<bench::Store>& store) {
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    store = make_();
    std::string error;
    if (ec || !store->create(where.string(), options_.count, error)) {
      std::fprintf(stderr, "compare: %s: cannot create the store in %s: %s\n", options_.label.c_str(),
                   where.string().c_str(), ec ? ec.message().c_str() : error.c_str());
      return false;
    }
    return true;
  }

  int fail(bench::Store& store, const std::string& what) {
    std::fprintf(stderr, "compare: %s: %s failed: %s\n", options_.label.c_str(), what.c_str(),
                 store.lastError().c_str());
    return 1;
  }

  void report(const std::string& phase, int64_t operations, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("result %s %s %lld %.6f\n", options_.label.c_str(), phase.c_str(), static_cast<long long>(operations),
                seconds);
    std::fflush(stdout);
  }

  // Writes `numbers` in groups of `group` (1: no group at all).
  bool grouped(bench::Store& store, const std::vector<uint32_t>& numbers, uint32_t group, bool (*op)(bench::Store&, uint32_t, uint32_t)) {
    for (size_t i = 0; i < numbers.size(); i += group) {
      const size_t end = std::min(numbers.size(), i + group);
      if (group > 1 && !store.begin()) return !fail(store, "begin");
      for (size_t j = i; j < end; ++j) {
        if (!op(store, numbers[j], static_cast<uint32_t>(j))) {
          return !fail(store, "the write of record " + std::to_string(numbers[j]));
        }
      }
      if (group > 1 && !store.commit()) return !fail(store, "commit");
    }
    return true;
  }

  bool load(const char* phase, bench::Store& store, const std::vector<uint32_t>& order, uint32_t group) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = grouped(store, order, group, [](bench::Store& s, uint32_t n, uint32_t) {
      char key[kKeyLength];
      char data[kDataLength];
      keyOf(n, key);
      dataOf(n, 0, data);
      return s.insert(key, data);
    });
    if (ok) report(phase, static_cast<int64_t>(order.size()), start);
    return ok;
  }

  bool writes(const char* phase, bench::Store& store, const std::vector<uint32_t>& numbers, uint32_t group,
              bool updates) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = updates ? grouped(store, numbers, group,
                                      [](bench::Store& s, uint32_t n, uint32_t i) {
                                        char key[kKeyLength];
                                        char data[kDataLength];
                                        keyOf(n, key);
                                        dataOf(n, i + 1, data);
                                        return s.update(key, data);
                                      })
                            : grouped(store, numbers, group, [](bench::Store& s, uint32_t n, uint32_t) {
                                char key[kKeyLength];
                                keyOf(n, key);
                                return s.remove(key);
                              });
    if (ok) report(phase, static_cast<int64_t>(numbers.size()), start);
    return ok;
  }

  // COUNT lookups of random keys over `threads` threads, each with its own
  // reader and its own generator (seeded from the run's seed).
  bool lookups(const std::string& phase, bench::Store& store, int threads) {
    const uint32_t count = options_.count;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      const uint32_t share = count / threads + (static_cast<uint32_t>(t) < count % threads ? 1 : 0);
      workers.emplace_back([&, t, share] {
        std::unique_ptr<bench::Reader> reader = store.reader();
        if (!reader) failures.fetch_add(1);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        if (!reader) return;
        std::mt19937 rng(options_.seed * 31u + static_cast<uint32_t>(t) + 1u);
        std::uniform_int_distribution<uint32_t> any(0, count - 1);
        char key[kKeyLength];
        char data[kDataLength];
        for (uint32_t i = 0; i < share; ++i) {
          const uint32_t n = any(rng);
          keyOf(n, key);
          if (!reader->get(key, data)) {
            std::fprintf(stderr, "compare: %s: the lookup of record %" PRIu32 " failed\n", options_.label.c_str(), n);
            failures.fetch_add(1);
            return;
          }
        }
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (std::thread& worker : workers) worker.join();
    if (failures.load() != 0) return !fail(store, phase);
    report(phase, count, start);
    return true;
  }

  Options options_;
  std::unique_ptr<bench::Store> (*make_)();
};

int usage() {
  std::fprintf(stderr,
               "usage: compare kvfile32|lmdb|bdb|sqlite COUNT [--seed N] [--threads N] [--folder DIR] "
               "[--label TEXT]   (COUNT from 1000 to 100000000)\n");
  return 2;
}

bool number(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  Options options;
  options.store = argv[1];
  unsigned long value = 0;
  if (!number(argv[2], 1000, 100000000, value)) return usage();
  options.count = static_cast<uint32_t>(value);
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string name = argv[i];
    if (name == "--seed" && number(argv[i + 1], 0, 0xFFFFFFFFul, value)) {
      options.seed = static_cast<uint32_t>(value);
    } else if (name == "--threads" && number(argv[i + 1], 1, 64, value)) {
      options.threads = static_cast<int>(value);
    } else if (name == "--folder") {
      options.folder = argv[i + 1];
    } else if (name == "--label" && argv[i + 1][0] != '\0' && std::strchr(argv[i + 1], ' ') == nullptr) {
      options.label = argv[i + 1];
    } else {
      return usage();
    }
  }
  std::unique_ptr<bench::Store> (*make)() = nullptr;
  if (options.store == "kvfile32") make = bench::makeKvfile32Store;
  if (options.store == "lmdb") make = bench::makeLmdbStore;
  if (options.store == "bdb") make = bench::makeBerkeleyDbStore;
  if (options.store == "sqlite") make = bench::makeSqliteStore;
  if (make == nullptr) return usage();
  if (options.label.empty()) options.label = options.store;

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = options.folder.empty() ? fs::temp_directory_path(ec) : fs::path(options.folder);
  const fs::path folder = base / ("compare_" + options.store + "_" + std::to_string(getpid()));
  if (fs::exists(folder, ec)) {
    std::fprintf(stderr, "compare: %s exists already\n", folder.string().c_str());
    return 1;
  }
  const int status = Run(options, make).all(folder);
  fs::remove_all(folder, ec);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  if (status == 0) std::printf("rss %s %ld\n", options.label.c_str(), usage.ru_maxrss);
  return status;
}
