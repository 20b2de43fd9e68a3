// A second process for the platform tests: it opens or locks a file through
// the file layer, reports through a marker file, and holds on until the test
// creates a release marker, so that the test can try the same file against a
// real other process.
//
//   lock_holder lock FILE OFFSET LENGTH READY RELEASE
//       opens FILE for reading and writing (denying nothing), locks the
//       region, and holds it until RELEASE exists; then ends without
//       unlocking or closing, so the lock goes with the process.
//   lock_holder open FILE none|exclusive READY RELEASE
//       opens FILE for reading and writing with that sharing and holds it
//       open until RELEASE exists.
//   lock_holder args OUTPUT ARG...
//       writes every ARG to OUTPUT, each followed by a zero byte.
//   lock_holder exit CODE
//       ends with exit status CODE.
//
// READY is written once: "1" when the open or lock succeeded, "0" and the
// reason otherwise. The exit status is 0 after a release, 2 for bad
// arguments, 3 when no release came within two minutes (so that a failed
// test never leaves the helper running).
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "testing/peer_process.h"

namespace {

using kvtest::writeMarker;

int holdUntilReleased(const std::string& release) { return kvtest::waitForRelease(release) ? 0 : 3; }

bool parseNumber(const char* text, uint64_t& number) {
  char* end = nullptr;
  number = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

int lockCommand(int argc, char** argv) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (argc != 7 || !parseNumber(argv[3], offset) || !parseNumber(argv[4], length)) return 2;
  kvp::OpenResult opened = kvp::openFile(argv[2], kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd == 0) {
    writeMarker(argv[5], "0 open");
    return 0;
  }
  kvp::LockResult locked = kvp::tryLockRegion(opened.fd, offset, length);
  if (locked != kvp::LockResult::Locked) {
    writeMarker(argv[5], locked == kvp::LockResult::Busy ? "0 busy" : "0 error");
    return 0;
  }
  if (!writeMarker(argv[5], "1")) return 2;
  return holdUntilReleased(argv[6]);
}

int openCommand(int argc, char** argv) {
  if (argc != 6) return 2;
  std::string sharing = argv[3];
  if (sharing != "none" && sharing != "exclusive") return 2;
  kvp::Share share = sharing == "exclusive" ? kvp::Share::DenyReadWrite : kvp::Share::DenyNone;
  kvp::OpenResult opened = kvp::openFile(argv[2], kvp::Access::ReadWrite, share);
  if (opened.fd == 0) {
    writeMarker(argv[4], "0 " + std::to_string(static_cast<int>(opened.error)));
    return 0;
  }
  if (!writeMarker(argv[4], "1")) return 2;
  return holdUntilReleased(argv[5]);
}

int argsCommand(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string text;
  for (int i = 3; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  return writeMarker(argv[2], text) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "lock") return lockCommand(argc, argv);
  if (command == "open") return openCommand(argc, argv);
  if (command == "args") return argsCommand(argc, argv);
  if (command == "exit" && argc == 3) return std::atoi(argv[2]);
  return 2;
}
