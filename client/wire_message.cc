/*
 * Encodes request fields by appending them to a growing body and decodes reply fields by moving a
 * position through a received one. Blocks and strings are built on the long codec in both
 * directions. All reads go through take, which alone checks bounds and advances. The reader only
 * refers to the reply body, so that vector must outlive it and stay unchanged.
 */
#include "client/wire_message.h"

#include <cstring>

#include "kvfile32/byte_order.h"

namespace kvc {

void RequestWriter::putShort(int16_t value) {
  uint8_t bytes[2];
  kv::putBE16(bytes, static_cast<uint16_t>(value));
  body.insert(body.end(), bytes, bytes + 2);
}

void RequestWriter::putLong(int32_t value) {
  uint8_t bytes[4];
  kv::putBE32(bytes, static_cast<uint32_t>(value));
  body.insert(body.end(), bytes, bytes + 4);
}

void RequestWriter::putBlock(const void* data, size_t size) {
  putLong(static_cast<int32_t>(size));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // An empty block is just its zero length; data is not read then and may be null.
  if (size != 0) body.insert(body.end(), bytes, bytes + size);
}

void RequestWriter::putString(const std::string& text) {
  putBlock(text.c_str(), text.size() + 1);
}

bool ReplyReader::take(size_t count, const uint8_t*& at) {
  // Comparing with what is left, rather than adding count to position_, cannot overflow. Once ok_
  // is false even a field that would fit is refused.
  if (!ok_ || count > body_.size() - position_) {
    ok_ = false;
    return false;
  }
  at = body_.data() + position_;
  position_ += count;
  return true;
}

bool ReplyReader::getByte(uint8_t& value) {
  const uint8_t* at = nullptr;
  if (!take(1, at)) return false;
  value = at[0];
  return true;
}

bool ReplyReader::getShort(int16_t& value) {
  const uint8_t* at = nullptr;
  if (!take(2, at)) return false;
  value = kv::getBE16s(at);
  return true;
}

bool ReplyReader::getLong(int32_t& value) {
  const uint8_t* at = nullptr;
  if (!take(4, at)) return false;
  value = kv::getBE32s(at);
  return true;
}

bool ReplyReader::getBlock(std::vector<uint8_t>& data) {
  int32_t length = 0;
  const size_t start = position_;
  if (!getLong(length)) return false;
  const uint8_t* at = nullptr;
  if (length < 0 || !take(static_cast<size_t>(length), at)) {
    // Goes back to before the length, so remaining() still counts the whole block that failed.
    position_ = start;
    ok_ = false;
    return false;
  }
  data.assign(at, at + length);
  return true;
}

bool ReplyReader::getString(std::string& text) {
  std::vector<uint8_t> data;
  if (!getBlock(data)) return false;
  size_t end = 0;
  while (end < data.size() && data[end] != 0) ++end;
  // The whole block is already consumed, so bytes after the zero are skipped and the next field
  // starts in the right place.
  text.assign(reinterpret_cast<const char*>(data.data()), end);
  return true;
}

bool ReplyReader::getBytes(uint8_t* data, size_t count) {
  const uint8_t* at = nullptr;
  if (!take(count, at)) return false;
  // memcpy needs valid pointers even for zero bytes, and an empty body may have none.
  if (count != 0) std::memcpy(data, at, count);
  return true;
}

}  // namespace kvc
