// Field codec over the connection's message buffer.
#include "server/field_codec.h"

#include <cstring>

#include "kvfile32/byte_order.h"

namespace kvs {
namespace {

// Whether n more bytes of the request lie inside its body; sets badRequest
// when not.
bool available(NetConn& conn, uint32_t n) {
  // The flag sticks: after one bad field each later get fails too, so a handler can test it once
  // after reading everything.
  if (conn.badRequest) return false;
  // Comparing the remainder with n avoids the wrap that position + n could have; the first test
  // keeps the subtraction from going below zero.
  if (conn.position > conn.length || conn.length - conn.position < n) {
    conn.badRequest = true;
    return false;
  }
  return true;
}

}  // namespace

bool putByte(NetConn& conn, uint8_t value) { return appendBytes(conn, &value, 1); }

bool putShort(NetConn& conn, int32_t value) {
  uint8_t b[2];
  // -1 goes out as FF FF; higher bits are dropped, so 65537 arrives as 1.
  kv::putBE16(b, static_cast<uint16_t>(value));
  return appendBytes(conn, b, 2);
}

bool putLong(NetConn& conn, int32_t value) {
  uint8_t b[4];
  kv::putBE32(b, static_cast<uint32_t>(value));
  return appendBytes(conn, b, 4);
}

bool putBlock(NetConn& conn, const void* bytes, int32_t n) {
  // "abc" gets n = 4 and goes out as 00 00 00 04 61 62 63 00. This must precede the sign test, as
  // kTextBlock is itself negative.
  if (n == kTextBlock) n = static_cast<int32_t>(std::strlen(static_cast<const char*>(bytes)) + 1);
  if (n < 0) return false;
  // Grow once for both parts, so that a failure leaves out the whole field.
  if (conn.length + 4u + static_cast<uint32_t>(n) >= conn.capacity &&
      !ensureCapacity(conn, conn.length + 4u + static_cast<uint32_t>(n), true)) {
    return false;
  }
  return putLong(conn, n) && appendBytes(conn, bytes, static_cast<uint32_t>(n));
}

bool putString(NetConn& conn, const char* text) { return putBlock(conn, text, kTextBlock); }

uint8_t getByte(NetConn& conn) {
  if (!available(conn, 1)) return 0;
  return conn.buffer[conn.position++];
}

int32_t getShort(NetConn& conn) {
  if (!available(conn, 2)) return 0;
  const int32_t v = kv::getBE16s(conn.buffer + conn.position);
  conn.position += 2;
  return v;
}

int32_t getLong(NetConn& conn) {
  if (!available(conn, 4)) return 0;
  const int32_t v = kv::getBE32s(conn.buffer + conn.position);
  conn.position += 4;
  return v;
}

int32_t getBlock(NetConn& conn, void* into, uint32_t capacity) {
  if (!available(conn, 4)) return -1;
  const int32_t n = kv::getBE32s(conn.buffer + conn.position);
  // The check above has proved that 4 bytes remain, so the subtraction cannot wrap; the sign is
  // tested before the cast, which would turn -1 into 4294967295. On refusal the position still
  // stands at the length.
  if (n < 0 || static_cast<uint32_t>(n) > capacity || conn.length - conn.position - 4 < static_cast<uint32_t>(n)) {
    conn.badRequest = true;
    return -1;
  }
  conn.position += 4;
  if (n > 0) std::memcpy(into, conn.buffer + conn.position, static_cast<size_t>(n));
  conn.position += static_cast<uint32_t>(n);
  return n;
}

int32_t getBlockInPlace(NetConn& conn, uint32_t limit, const uint8_t*& bytes) {
  bytes = nullptr;
  if (!available(conn, 4)) return -1;
  const int32_t n = kv::getBE32s(conn.buffer + conn.position);
  if (n < 0 || static_cast<uint32_t>(n) > limit || conn.length - conn.position - 4 < static_cast<uint32_t>(n)) {
    conn.badRequest = true;
    return -1;
  }
  conn.position += 4;
  // Even an empty block gives a non-null pointer here; null marks a refused one.
  bytes = conn.buffer + conn.position;
  conn.position += static_cast<uint32_t>(n);
  return n;
}

int32_t getString(NetConn& conn, char* into, uint32_t capacity) {
  const int32_t n = getBlock(conn, into, capacity);
  if (n < 0) {
    into[0] = '\0';
    return -1;
  }
  // With capacity 4, "abc" without its zero (n = 3) gets one at into[3]; n = 4 passes only when
  // the fourth byte is the zero.
  if (static_cast<uint32_t>(n) < capacity) {
    into[n] = '\0';
  } else if (into[capacity - 1] != '\0') {
    into[0] = '\0';
    conn.badRequest = true;
    return -1;
  }
  return n;
}

}  // namespace kvs
