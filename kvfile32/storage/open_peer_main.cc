// A second process for the open tests: it opens a data file through the
// library's exports, reports the outcome through a marker file and keeps the
// file open until the test creates a release marker.
//
//   open_peer FILE FLAGS READY RELEASE
//       KVK_open... of FILE with the open flags FLAGS (decimal or 0x hex).
//       READY receives "1" when the open succeeded, "0 N" with the error
//       number N when it failed. After a success the file stays open until
//       RELEASE exists, and is closed before the program ends.
//
// Exit status: 0 after a release (or a failed open), 2 for bad arguments or
// a marker that cannot be written, 3 when the file could not be closed, 4
// when no release came within two minutes (so that a failed test never
// leaves the helper running).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kvfile32.h"
#include "platform/file.h"

namespace {

bool writeMarker(const std::string& path, const std::string& text) {
  kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  if (created.fd == 0) return false;
  const bool written = kvp::writeAt(created.fd, 0, text.data(), static_cast<uint32_t>(text.size())) ==
                       static_cast<int64_t>(text.size());
  kvp::closeFile(created.fd);
  return written;
}

bool waitForRelease(const std::string& release) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!kvp::fileExists(release)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  char* end = nullptr;
  const long flags = std::strtol(argv[2], &end, 0);
  if (end == argv[2] || *end != '\0') return 2;
  const int32_t handle = KVK_openEx(argv[1], nullptr, 0, static_cast<int32_t>(flags));
  if (handle == -1) return writeMarker(argv[3], "0 " + std::to_string(KVK_geterrno())) ? 0 : 2;
  if (!writeMarker(argv[3], "1")) return 2;
  const bool released = waitForRelease(argv[4]);
  if (KVK_close(handle) != 0) return 3;
  return released ? 0 : 4;
}
