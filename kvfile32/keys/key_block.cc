#include "kvfile32/keys/key_block.h"

#include <cstring>

#include "kvfile32/storage/file_header.h"

namespace kv {

int32_t keyBlockCapacity(int32_t blockSize, int32_t entrySize) {
  if (entrySize <= 0 || blockSize < kKeyBlockEntries) return 0;
  const int32_t fit = (blockSize - kKeyBlockEntries) / entrySize;
  return fit < kMaxBlockEntries ? fit : kMaxBlockEntries;
}

KeyBlock fetchKeyBlock(OpenFile& file, const KeySearchArea& ks, int32_t address) {
  if (address <= 0) raise(kErrDamagedKeyBlock);
  BlockBuffer& buffer = getBlock(file, address, kBlockTypeKey);
  uint8_t* bytes = buffer.bytes;
  // A cache hit returns whatever the buffer holds: a pointer that names a
  // data block or a block map still in the cache must not pass as a key block.
  if (buffer.size < kKeyBlockEntries || bytes[0] != kBlockTypeKey ||
      getBE32(bytes + kBlockOwnAddress) != static_cast<uint32_t>(address)) {
    raise(kErrDamagedKeyBlock);
  }
  const int32_t count = bytes[kKeyBlockCount];
  int32_t capacity = keyBlockCapacity(buffer.size, ks.entrySize);
  if (ks.maxEntries < capacity) capacity = ks.maxEntries;
  if (count > capacity) raise(kErrDamagedKeyBlock);
  return KeyBlock{&buffer, bytes, address, count, ks.entrySize};
}

uint8_t* keyEntry(const KeyBlock& block, int32_t index) {
  if (index < 0 || index >= block.count) raise(kErrDamagedKeyBlock);
  return block.bytes + kKeyBlockEntries + index * block.entrySize;
}

int32_t compareStoredKeys(const uint8_t* a, const uint8_t* b, int32_t keyLen) {
  if (keyLen > 0) {
    const int c = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyLen));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  return 0;
}

}  // namespace kv
