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
#include <cstdlib>
#include <string>

#include "kvfile32.h"
#include "testing/peer_process.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  char* end = nullptr;
  const long flags = std::strtol(argv[2], &end, 0);
  if (end == argv[2] || *end != '\0') return 2;
  const int32_t handle = KVK_openEx(argv[1], nullptr, 0, static_cast<int32_t>(flags));
  if (handle == -1) return kvtest::writeMarker(argv[3], "0 " + std::to_string(KVK_geterrno())) ? 0 : 2;
  if (!kvtest::writeMarker(argv[3], "1")) return 2;
  const bool released = kvtest::waitForRelease(argv[4]);
  if (KVK_close(handle) != 0) return 3;
  return released ? 0 : 4;
}
