// Test support for the restriction tests: criteria blocks as a client
// sends them. Used only by the tests of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// One criterion of a criteria block.
struct Crit {
  int16_t field;
  int16_t offset;
  int16_t reserved;
  int16_t op;
  std::string value;
};

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A criteria block as a client sends it.
// `count` and `seekLength` other than -1 are written in place of the true
// numbers.
inline std::vector<uint8_t> criteriaBlock(const std::vector<Crit>& criteria, const std::string& seekKey,
                                          int16_t keyNumber, int32_t count = -1, int32_t seekLength = -1) {
  std::vector<uint8_t> b;
  put16(b, static_cast<uint16_t>(count >= 0 ? count : static_cast<int32_t>(criteria.size())));
  for (const Crit& c : criteria) {
    put16(b, static_cast<uint16_t>(c.field));
    put16(b, static_cast<uint16_t>(c.offset));
    put16(b, static_cast<uint16_t>(c.reserved));
    put16(b, static_cast<uint16_t>(c.op));
    put16(b, static_cast<uint16_t>(c.value.size()));
    b.insert(b.end(), c.value.begin(), c.value.end());
  }
  put16(b, static_cast<uint16_t>(seekLength >= 0 ? seekLength : static_cast<int32_t>(seekKey.size())));
  put16(b, static_cast<uint16_t>(keyNumber));
  b.insert(b.end(), seekKey.begin(), seekKey.end());
  return b;
}


}  // namespace kvtest
