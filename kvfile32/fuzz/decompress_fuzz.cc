// Fuzz target: record decompression of any stored bytes, and compression
// of any data, which must expand again to exactly that data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output maximum; the rest is the input.
  const int32_t outMax = kv::getBE16(data) & 0x7FFF;
  const int32_t length = static_cast<int32_t>(size - 2 > 0x7FFF ? 0x7FFF : size - 2);
  std::vector<uint8_t> in(2 + static_cast<size_t>(length));
  kv::putBE16(in.data(), static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(in.data() + 2, data + 2, static_cast<size_t>(length));

  std::vector<uint8_t> out(2 + static_cast<size_t>(outMax));
  try {
    kv::decompressRecord(out.data(), outMax, in.data(), length);
  } catch (const kv::KvError&) {
  }

  // Round trip of the input taken as data.
  std::vector<uint8_t> stored(static_cast<size_t>(length) + 3);
  const int32_t storedLength = kv::compressRecord(stored.data(), static_cast<int32_t>(stored.size()), in.data());
  if (storedLength < 0 || storedLength > length + 1) abort();
  std::vector<uint8_t> back(2 + static_cast<size_t>(length));
  const int32_t backLength = kv::decompressRecord(back.data(), length, stored.data(), storedLength);
  if (backLength != length || std::memcmp(back.data() + 2, in.data() + 2, static_cast<size_t>(length)) != 0) abort();
  return 0;
}
