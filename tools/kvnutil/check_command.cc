// kvnutil check: the structure checker's report on a file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kvfile32/check/structure_check.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

namespace {

using Json = nlohmann::ordered_json;

// The checker reports nothing while it works: a person watching sees the
// time it has taken so far.
class ElapsedTicker {
 public:
  // With enabled false no thread is started and the object does nothing.
  ElapsedTicker(std::ostream& err, bool enabled) : err_(err) {
    if (enabled) thread_ = std::thread([this] { run(); });
  }
  // done_ is set under the mutex so that the thread cannot miss it between testing it and going to
  // sleep. The join makes sure that nothing more is written to err_ once the object is gone.
  ~ElapsedTicker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    bool shown = false;
    // The wait returns false after each 500 ms without done_, and only then is the time printed,
    // so a check that ends sooner shows nothing. The predicate also covers spurious wake-ups.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      err_ << "\rcheck: working, " << formatDuration(seconds) << std::flush;
      shown = true;
    }
    // Blanks the progress line and returns to its start, so that the report begins on a clean
    // line.
    if (shown) err_ << "\r                        \r" << std::flush;
  }

  std::ostream& err_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

Json countsJson(const kv::CheckCounts& c) {
  Json j = Json::object();
  j["records"] = c.records;
  // For an indexed file the record count is the only one given; a reader of the JSON must not
  // expect the other members.
  if (c.indexed) return j;
  j["pieces"] = c.pieces;
  j["deletedSlots"] = c.deletedSlots;
  j["blocks"] = {{"key", c.keyBlocks},   {"data", c.dataBlocks}, {"map", c.mapBlocks},
                 {"dictionary", c.dictionaryBlocks}, {"free", c.freeBlocks}, {"unreadable", c.unreadableBlocks}};
  j["segments"] = c.segments;
  Json keys = Json::array();
  // lastKey is the highest key number, not a count, so it is included; a negative one leaves the
  // array empty. The second test holds the index to 0 through 15.
  for (int32_t k = 0; k <= c.lastKey && k < 16; ++k) {
    keys.push_back({{"key", k}, {"depth", c.treeDepth[k]}, {"entries", c.keyEntries[k]}});
  }
  j["keys"] = keys;
  j["dictionaryEntries"] = c.dictionaryEntries;
  return j;
}

}  // namespace

int runCheck(Io& io, const CheckOptions& o) {
  WorkStart start;
  const int started = startWork(io, "check", o.file, o.password, Work::Reading, start);
  if (started != kExitOk) return started;
  const std::string& path = start.path;
  kv::CheckOptions options;
  options.password = start.password;
  kv::CheckReport result;
  {
    // The inner block ends the ticker, and with it the thread, before any of the report is
    // written.
    ElapsedTicker ticker(io.err, io.progress);
    result = kv::checkFile(path, options);
  }
  // An error means the check could not be made and outranks the verdict; damage found by a
  // completed check gives kExitFailed.
  const int status = result.error != 0 ? kExitUnusable : result.ok() ? kExitOk : kExitFailed;
  if (o.json) {
    Json j = Json::object();
    j["file"] = o.file;
    j["sound"] = result.ok();
    j["error"] = result.error;
    // The JSON object is printed even when the check failed with an error, with errorText added,
    // so scripts still get something to parse.
    if (result.error != 0) j["errorText"] = libraryError(result.error);
    j["violationCount"] = result.violationCount;
    Json list = Json::array();
    for (const kv::CheckViolation& v : result.violations) {
      Json item = Json::object();
      item["kind"] = kv::checkKindText(v.kind);
      item["address"] = v.address;
      item["key"] = v.keyNumber;
      item["message"] = v.message;
      list.push_back(item);
    }
    j["violations"] = list;
    j["counts"] = countsJson(result.counts);
    io.out << j.dump(2) << "\n";
    return status;
  }
  if (result.error != 0) {
    report(io, "check: " + o.file + ": cannot be checked (" + libraryError(result.error) + ")");
    return status;
  }
  io.out << kv::describeReport(result);
  if (result.ok()) {
    io.out << o.file << ": sound\n";
  } else {
    io.out << o.file << ": damaged, " << result.violationCount << " fault" << (result.violationCount == 1 ? "" : "s")
           << "; kvnutil rebuild may repair damaged keys\n";
  }
  return status;
}

}  // namespace kvnutil
