// Fuzz target: the bytes of a keyed or indexed file, opened read-only and
// read every way a caller can read it (in the order of every key, both
// ways, in physical order, by the addresses met, with KVK_GetKey and the
// dictionary), then checked by the structure check. A damaged file may give
// any error number; it must never crash, hang or read outside a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/fuzz/fuzz_file.h"

namespace {

// Reads are bounded, but a sound file of this size never needs more.
constexpr int kMaxReads = 2000;

void readAll(int32_t handle, int32_t keyNumber, int32_t mode, std::vector<char>& buffer,
             std::vector<int32_t>& positions) {
  KVK_seek(handle, mode == 2 ? "" : "\xFF\xFF\xFF\xFF", mode == 2 ? 0 : 4, keyNumber);
  for (int i = 0; i < kMaxReads; ++i) {
    if (KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), mode) == -1) break;
    if (positions.size() < 64) positions.push_back(KVK_getpos(handle));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t environment = KVK_AllocEnv();
  const std::string path = kvfuzz::writeScratch("FUZZ.DAT", data, size);
  const int32_t handle = KVK_OpenExt(environment, path.c_str(), nullptr, 0, 0x0200);
  if (handle > 0) {
    std::vector<char> buffer(70000);
    std::vector<int32_t> positions;
    for (int32_t key = 1; key <= 17; ++key) {
      readAll(handle, key, 2, buffer, positions);
      readAll(handle, key, 3, buffer, positions);
      KVK_GetKey(handle, buffer.data(), 300, key - 1);
    }
    KVK_seek(handle, "", 0, -1000);
    for (int i = 0; i < kMaxReads; ++i) {
      if (KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 2) == -1) break;
    }
    for (int32_t p : positions) {
      KVK_ExtReadDirect(handle, nullptr, 0, 0, 0, p);
      KVK_ExtReadDirect(handle, buffer.data(), 100, 0, 5, p);
      KVK_setpos(handle, p);
      KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 2);
    }
    for (int32_t index = 0; index < 8; ++index) KVK_dict(handle, index, buffer.data(), 1000);
    KVK_close(handle);
  }
  kv::checkFile(path);
  return 0;
}
