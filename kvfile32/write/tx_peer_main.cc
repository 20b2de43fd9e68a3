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
//   tx_peer churn FILE READY RELEASE
//       opens FILE and writes "1" to READY, then, until RELEASE exists (or
//       after 200,000 rounds), rewrites the record of key "K0000000" with
//       data of one letter, the next letter each round, 100 bytes in even
//       rounds and 40 in odd ones (so that it moves between blocks), and
//       inserts a record of a new key each round (so that blocks split).
//
// Exit status: 0 seen (churn: every write succeeded), 2 bad arguments, 4 the
// probe or a write failed.
#include <cstdio>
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
#include "platform/file.h"
#include "testing/peer_process.h"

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

int churn(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string release = argv[4];
  const int32_t env = KVK_AllocEnv();
  const int32_t handle = env > 0 ? KVK_OpenExt(env, argv[2], nullptr, 0, 0) : -1;
  if (handle <= 0) {
    kvtest::writeMarker(argv[3], "error " + std::to_string(KVK_geterrno()));
    return 4;
  }
  kvtest::writeMarker(argv[3], "1");
  int status = 0;
  for (int32_t round = 1; round <= 200000 && !kvp::fileExists(release); ++round) {
    const std::string data(round % 2 == 0 ? 100 : 40, static_cast<char>('a' + round % 26));
    char key[16];
    std::snprintf(key, sizeof key, "N%07d", static_cast<int>(round));
    if (KVK_update(handle, data.data(), static_cast<int32_t>(data.size()), "K0000000", 8) != 0 ||
        KVK_insert(handle, data.data(), 10, key, 8) != 0) {
      std::fprintf(stderr, "tx_peer churn: round %d failed with error %d\n", static_cast<int>(round),
                   static_cast<int>(KVK_geterrno()));
      status = 4;
      break;
    }
  }
  KVK_DeAllocEnv(env);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "probe") return probe(argc, argv);
  if (command == "churn") return churn(argc, argv);
  return 2;
}
