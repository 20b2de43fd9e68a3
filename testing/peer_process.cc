/*
 * Runs a helper program beside a test and meets it through marker files. The constructor starts
 * the helper with the marker paths as its last arguments and polls until the ready text is there.
 * release() creates the release marker before it waits for the exit, since a helper that holds on
 * would otherwise end only by its own time limit.
 */
#include "testing/peer_process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace kvtest {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

bool writeMarker(const std::string& path, const std::string& text) {
  kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  if (created.fd == 0) return false;
  // An empty text needs no write, and a short write counts as failure.
  const bool written = text.empty() || kvp::writeAt(created.fd, 0, text.data(), static_cast<uint32_t>(text.size())) ==
                                           static_cast<int64_t>(text.size());
  kvp::closeFile(created.fd);
  return written;
}

std::string waitForMarker(const std::string& path) {
  // The helper creates the marker and then writes it: an empty marker is
  // one whose text is still to come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
    if (opened.fd != 0) {
      char text[64];
      const int64_t got = kvp::readAt(opened.fd, 0, text, sizeof text);
      kvp::closeFile(opened.fd);
      if (got > 0) return std::string(text, static_cast<size_t>(got));
    }
    std::this_thread::sleep_for(kPoll);
  }
  return std::string();
}

bool waitForRelease(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!kvp::fileExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

PeerProcess::PeerProcess(const TempDir& dir, const std::string& program, std::vector<std::string> args,
                         PeerEnd end) {
  // One counter serves every run in this process, so helpers sharing a directory get different
  // marker names: the first run uses peer-ready1 and peer-release1.
  static std::atomic<int> runs{0};
  const std::string tag = std::to_string(runs.fetch_add(1) + 1);
  const std::string ready = dir.file("peer-ready" + tag);
  args.push_back(ready);
  if (end == PeerEnd::OnRelease) {
    release_ = dir.file("peer-release" + tag);
    args.push_back(release_);
  }
  process_ = kvp::startProcess(helperProgram(program), args);
  if (process_.handle != 0) status_ = waitForMarker(ready);
}

int PeerProcess::release() {
  if (process_.handle == 0) return -1;
  if (!release_.empty()) writeMarker(release_, "1");
  const int status = kvp::waitProcess(process_);
  // Clearing the handle makes a second call return -1, so the destructor does not wait again after
  // an explicit release.
  process_.handle = 0;
  return status;
}

}  // namespace kvtest
