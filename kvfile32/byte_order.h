// Byte-order helpers for every field of the file format and the wire.
//
// Numbers in data files and on the wire are big-endian and are assembled and
// stored byte by byte; a few fields (the header's change counter, integer
// sequence values inside record data) are little-endian. Nothing is ever
// copied to or from a file or frame by the memory layout of a struct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline uint16_t getBE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t getBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint32_t getBE24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) |
         static_cast<uint32_t>(p[2]);
}
inline uint32_t getLE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | static_cast<uint32_t>(p[0]);
}
inline int16_t getBE16s(const uint8_t* p) { return static_cast<int16_t>(getBE16(p)); }
inline int32_t getBE32s(const uint8_t* p) { return static_cast<int32_t>(getBE32(p)); }

inline void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t getLE64(const uint8_t* p) {
  return static_cast<uint64_t>(getLE32(p)) | (static_cast<uint64_t>(getLE32(p + 4)) << 32);
}
inline void putLE64(uint8_t* p, uint64_t v) {
  putLE32(p, static_cast<uint32_t>(v));
  putLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace kv
