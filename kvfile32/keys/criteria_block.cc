// Reading the criteria block of a first-record read.
#include "kvfile32/keys/criteria_block.h"

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"

namespace kv {

namespace {

// Takes the parts of a block in order; every part that would end beyond
// the block raises 7 before a byte of it is read.
struct BlockReader {
  const uint8_t* block;
  int32_t length;
  int32_t at = 0;

  void need(int32_t n) const {
    if (n < 0 || length - at < n) raise(kErrLength);
  }
  uint16_t unsigned16() {
    need(2);
    const uint16_t v = getBE16(block + at);
    at += 2;
    return v;
  }
  int32_t signed16() { return static_cast<int16_t>(unsigned16()); }
  const uint8_t* bytes(int32_t n) {
    need(n);
    const uint8_t* p = block + at;
    at += n;
    return p;
  }
};

}  // namespace

void readCriteriaBlock(const uint8_t* block, int32_t length, CriteriaBlock& out) {
  if (block == nullptr || length < 0) raise(kErrLength);
  BlockReader in{block, length};
  out.count = in.unsigned16();
  if (out.count > kRestrictSlotCount) raise(kErrLength);
  for (int32_t i = 0; i < out.count; ++i) {
    Criterion& c = out.criteria[i];
    c.field = in.signed16();
    c.offset = in.signed16();
    c.reserved = in.signed16();
    c.op = in.signed16();
    c.length = in.unsigned16();
    c.value = in.bytes(c.length);
  }
  out.seekKeyLength = in.unsigned16();
  out.seekKeyNumber = in.signed16();
  if (out.seekKeyLength > kMaxSeekKeyLength) raise(kErrLength);
  out.seekKey = in.bytes(out.seekKeyLength);
}

}  // namespace kv
