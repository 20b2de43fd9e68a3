// A second process for the transaction tests: it looks at a keyed file
// through the library, as another program of the product would, while (or
// after) the test's own process works on it in a transaction.
//
//   tx_peer probe FILE LOCKMODE ADDRESS OFFSET OUT
//       opens FILE in an environment of its own with the lock mode given,
//       takes the header lock and reports in OUT what it sees:
//       "ok COUNT END BYTE": the header's record count and end address, and
//       byte OFFSET of the block at ADDRESS (BYTE is -1 when ADDRESS is 0 or
//       lies at or beyond the end); or "error N" with the error number.
//
// Exit status: 0 seen, 2 bad arguments, 4 the probe failed.
#include <cstdlib>
#include <string>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/storage_test_files.h"

namespace {

bool parseNumber(const char* text, long& number) {
  char* end = nullptr;
  number = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}

int probe(int argc, char** argv) {
  long lockMode = 0;
  long address = 0;
  long offset = 0;
  if (argc != 7 || !parseNumber(argv[3], lockMode) || !parseNumber(argv[4], address) ||
      !parseNumber(argv[5], offset)) {
    return 2;
  }
  const std::string out = argv[6];
  const int32_t env = KVK_AllocEnv();
  if (env <= 0 || KVK_LockMode(env, static_cast<int32_t>(lockMode)) < 0) return 4;
  const int32_t handle = KVK_OpenExt(env, argv[2], nullptr, 0, 0);
  if (handle <= 0) {
    kvtest::writeMarker(out, "error " + std::to_string(KVK_geterrno()));
    return 4;
  }
  std::string seen;
  const int32_t result = kv::guardedCall<int32_t>(-1, [&] {
    OpenFile& file = kv::selectFile(handle);
    kv::HeaderLockScope header(file);
    const int32_t count = kv::getBE32s(file.header + kv::kHdrRecordCount);
    const int32_t end = kv::getBE32s(file.header + kv::kHdrEndAddress);
    int32_t byte = -1;
    if (address != 0 && address < end) {
      kv::BlockBuffer& block = kv::getBlock(file, static_cast<int32_t>(address), kv::kExpectAny);
      if (offset < 0 || offset >= block.size) kv::raise(kv::kErrOffset);
      byte = block.bytes[offset];
    }
    seen = "ok " + std::to_string(count) + " " + std::to_string(end) + " " + std::to_string(byte);
    return 0;
  });
  if (result != 0) seen = "error " + std::to_string(KVK_geterrno());
  kvtest::writeMarker(out, seen);
  KVK_DeAllocEnv(env);
  return result == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "probe") return probe(argc, argv);
  return 2;
}
