// Test support: driving the lock_holder helper program (lock_holder_main.cc)
// from a test, so that a file can be opened or locked by a real second
// process.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

// The text of a marker file once it has some, or "" when none came within a
// minute (the helper failed to start or died).
inline std::string waitForMarker(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    if (opened.fd != 0) {
      char text[64];
      int64_t got = kvp::readAt(opened.fd, 0, text, sizeof text);
      kvp::closeFile(opened.fd);
      if (got > 0) return std::string(text, static_cast<size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string();
}

// One run of lock_holder that holds something until released. The status is
// "1" when the helper got what it was asked for.
class LockHolder {
 public:
  // `args` follow the command and the file; the ready and release markers
  // are added in `dir`.
  LockHolder(const TempDir& dir, const std::string& command, const std::string& file,
             std::vector<std::string> args) {
    static int runs = 0;
    std::string tag = std::to_string(++runs);
    ready_ = dir.file("ready" + tag);
    release_ = dir.file("release" + tag);
    std::vector<std::string> all = {command, file};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(ready_);
    all.push_back(release_);
    process_ = kvp::startProcess(helperProgram("lock_holder"), all);
    if (process_.handle != 0) status_ = waitForMarker(ready_);
  }

  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  const std::string& status() const { return status_; }

  // Lets the helper end and returns its exit status (-1 once it has ended).
  int release() {
    if (process_.handle == 0) return -1;
    kvp::OpenResult marker = kvp::createFileExclusive(release_, kvp::Share::DenyNone);
    if (marker.fd != 0) kvp::closeFile(marker.fd);
    return kvp::waitProcess(process_);
  }

 private:
  kvp::Process process_;
  std::string ready_;
  std::string release_;
  std::string status_;
};

}  // namespace kvtest
