// A second process for the lock tests: it opens a keyed file through the
// library's own header lock, record lock and block cache, so that a test can
// meet a real other process on the same file.
//
//   lock_peer header FILE READY RELEASE
//       takes the header lock and holds it until RELEASE exists, then
//       unlocks the header.
//   lock_peer record FILE ADDRESS LENGTH READY RELEASE
//       takes the record lock of ADDRESS (LENGTH bytes) and holds it until
//       RELEASE exists.
//   lock_peer write FILE ADDRESS OFFSET BYTE READY
//       under the header lock, sets byte OFFSET of the block at ADDRESS to
//       BYTE and unlocks, which writes the header (moving the change
//       counter) and then the block.
//
// READY is written once: "1" when the step succeeded, "0 N" with the error
// number otherwise. Exit status: 0 done, 2 bad arguments, 3 no release
// within two minutes (so that a failed test never leaves the peer running),
// 4 the step failed.
#include <cstdlib>
#include <string>

#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/record_lock.h"
#include "kvfile32/storage/storage_test_files.h"
#include "platform/file.h"
#include "testing/peer_process.h"

namespace {

bool parseNumber(const char* text, long& number) {
  char* end = nullptr;
  number = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}

int holdUntilReleased(const std::string& release) { return kvtest::waitForRelease(release) ? 0 : 3; }

// Runs `step` and reports its outcome in the ready marker.
template <typename Step>
bool report(const std::string& ready, Step&& step) {
  const int32_t error = kvtest::raisedBy(step);
  kvtest::writeMarker(ready, error == 0 ? "1" : "0 " + std::to_string(error));
  return error == 0;
}

int headerCommand(int argc, char** argv) {
  if (argc != 5) return 2;
  auto env = kvtest::makeEnvironment();
  kvtest::TestFile file(*env, argv[2]);
  if (!file.ok()) return 4;
  if (!report(argv[3], [&] { kv::lockHeader(*file); })) return 4;
  const int status = holdUntilReleased(argv[4]);
  kv::unlockHeader(*file, true);
  return status;
}

int recordCommand(int argc, char** argv) {
  long address = 0;
  long length = 0;
  if (argc != 7 || !parseNumber(argv[3], address) || !parseNumber(argv[4], length)) return 2;
  auto env = kvtest::makeEnvironment(4);  // lock every record access, fail at once
  kvtest::TestFile file(*env, argv[2]);
  if (!file.ok()) return 4;
  kv::OperationLockGuard op(*file);
  const bool locked = report(argv[5], [&] {
    const int32_t result = kv::lockRecord(*file, static_cast<int32_t>(address), static_cast<int32_t>(length));
    if (result != 0) kv::raise(result);
  });
  if (!locked) return 4;
  const int status = holdUntilReleased(argv[6]);
  kv::unlockRecord(*file);
  return status;
}

int writeCommand(int argc, char** argv) {
  long address = 0;
  long offset = 0;
  long byte = 0;
  if (argc != 7 || !parseNumber(argv[3], address) || !parseNumber(argv[4], offset) || !parseNumber(argv[5], byte)) {
    return 2;
  }
  auto env = kvtest::makeEnvironment();
  kvtest::TestFile file(*env, argv[2]);
  if (!file.ok()) return 4;
  const bool written = report(argv[6], [&] {
    kv::lockHeader(*file);
    kv::BlockBuffer& block = kv::getBlock(*file, static_cast<int32_t>(address), kv::kExpectAny);
    if (offset < 5 || offset >= block.size) kv::raise(kv::kErrOffset);
    block.bytes[offset] = static_cast<uint8_t>(byte);
    kv::markDirty(block);
    kv::unlockHeader(*file, false);
  });
  if (!written && kv::holdsOperationLock(*file)) kv::unlockHeader(*file, true);
  return written ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "header") return headerCommand(argc, argv);
  if (command == "record") return recordCommand(argc, argv);
  if (command == "write") return writeCommand(argc, argv);
  return 2;
}
