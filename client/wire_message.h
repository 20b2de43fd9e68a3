// The client's side of the field codec: a request body built field by field
// and a reply body read field by field.
//
// Fields are those the server speaks: byte, short (16-bit), long (32-bit),
// all big-endian two's complement; a block is a long length and the bytes; a
// string is a block holding the text and its terminating zero. A reply
// carries no opcode: it is matched to its request by order alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvc {

// A request body: the opcode byte first, then the fields in order. The
// frame's length prefix is added when it is sent.
struct RequestWriter {
  std::vector<uint8_t> body;

  explicit RequestWriter(uint8_t opcode) { body.push_back(opcode); }
  void putByte(uint8_t value) { body.push_back(value); }
  void putShort(int16_t value);
  void putLong(int32_t value);
  // A long n, then the n bytes.
  void putBlock(const void* data, size_t size);
  // A block of the text and its zero (n = text length + 1).
  void putString(const std::string& text);
};

// A reply body read from the front. Every get checks what is left: a field
// that runs past the end of the body gives false and leaves the value
// untouched, and from then on `ok()` is false. The server may answer with
// only the first field of a reply (a refused or failed request), so callers
// test `atEnd()` before they read fields that may be absent.
class ReplyReader {
 public:
  explicit ReplyReader(const std::vector<uint8_t>& body) : body_(body) {}

  bool getByte(uint8_t& value);
  bool getShort(int16_t& value);
  bool getLong(int32_t& value);
  // A block: its long length n (0 to what is left) and the n bytes.
  bool getBlock(std::vector<uint8_t>& data);
  // A string: a block whose bytes are cut at their first zero.
  bool getString(std::string& text);
  // `count` raw bytes (fields that travel without a length).
  bool getBytes(uint8_t* data, size_t count);

  bool atEnd() const { return position_ >= body_.size(); }
  size_t remaining() const { return body_.size() - position_; }
  bool ok() const { return ok_; }

 private:
  bool take(size_t count, const uint8_t*& at);

  const std::vector<uint8_t>& body_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace kvc
