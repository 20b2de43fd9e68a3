// Framing: receiving request bodies and sending reply frames.
#include "server/net_conn.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kvfile32/byte_order.h"

namespace kvs {
namespace {

constexpr uint32_t kPrefixSize = 4;

bool isBig(uint32_t n) { return n > kHomeBufferSize; }

// n rounded up to a multiple of 4096; 0 when that does not fit 32 bits.
uint32_t roundUp(uint32_t n) {
  const uint64_t r = (static_cast<uint64_t>(n) + kHomeBufferSize - 1) / kHomeBufferSize * kHomeBufferSize;
  return r > 0xFFFFF000u ? 0 : static_cast<uint32_t>(r);
}

// Reads exactly n bytes; false on error, time-out or the peer's close.
bool readExactly(kvp::SocketHandle socket, uint8_t* into, uint32_t n) {
  return n == 0 || kvp::receiveAll(socket, into, n) == kvp::SocketError::None;
}

}  // namespace

NetConn* createNetConn(kvp::SocketHandle socket) {
  NetConn* conn = new (std::nothrow) NetConn();
  if (conn == nullptr) return nullptr;
  conn->homeBuffer = static_cast<uint8_t*>(std::malloc(kHomeBufferSize));
  if (conn->homeBuffer == nullptr) {
    delete conn;
    return nullptr;
  }
  conn->buffer = conn->homeBuffer;
  conn->capacity = kHomeBufferSize;
  conn->socket = socket;
  return conn;
}

void destroyNetConn(NetConn* conn) {
  if (conn == nullptr) return;
  if (conn->socket != kvp::kInvalidSocket) kvp::closeSocket(conn->socket);
  if (conn->buffer != conn->homeBuffer) std::free(conn->buffer);
  std::free(conn->homeBuffer);
  delete conn;
}

bool ensureCapacity(NetConn& conn, uint32_t n, bool keep) {
  if (conn.buffer == nullptr) {
    conn.buffer = conn.homeBuffer;
    conn.capacity = kHomeBufferSize;
    conn.length = conn.position = 0;
  }
  if (!keep) {
    conn.length = conn.position = 0;
  } else if (n < conn.capacity) {
    return false;
  }
  uint32_t target = conn.capacity;
  if (!isBig(n)) {
    target = kHomeBufferSize;
  } else {
    const uint32_t rounded = roundUp(n);
    if (rounded == 0) return false;
    if (!isBig(conn.capacity) || n >= conn.capacity || static_cast<uint64_t>(n) + kHomeBufferSize <= conn.capacity) {
      target = rounded;
    }
  }
  if (target == conn.capacity) return conn.capacity != 0;
  uint8_t* next = nullptr;
  if (target == kHomeBufferSize) {
    next = conn.homeBuffer;
  } else {
    next = static_cast<uint8_t*>(std::malloc(target));
    if (next == nullptr) return false;
  }
  if (keep && conn.length > 0) std::memcpy(next, conn.buffer, conn.length < target ? conn.length : target);
  if (conn.buffer != conn.homeBuffer) std::free(conn.buffer);
  conn.buffer = next;
  conn.capacity = target;
  return true;
}

int receiveRequest(NetConn& conn) {
  uint8_t prefix[kPrefixSize];
  if (!readExactly(conn.socket, prefix, kPrefixSize)) return kConnectionLost;
  const uint32_t n = kv::getBE32(prefix);
  if (n > conn.maxBody) return kConnectionLost;
  if (!ensureCapacity(conn, n, false)) return kConnectionLost;
  if (!readExactly(conn.socket, conn.buffer, n)) return kConnectionLost;
  conn.length = n;
  conn.position = 0;
  conn.badRequest = false;
  return 0;
}

void resetReply(NetConn& conn) {
  // A buffer always exists after createNetConn; the prefix fits in it.
  conn.length = kPrefixSize;
  conn.position = kPrefixSize;
}

int sendReply(NetConn& conn) {
  if (conn.length < kPrefixSize) {
    // A request body shorter than the prefix was left in the buffer and no
    // reply was built: answer with an empty body rather than a negative one.
    conn.length = kPrefixSize;
  }
  kv::putBE32(conn.buffer, conn.length - kPrefixSize);
  if (kvp::sendAll(conn.socket, conn.buffer, conn.length) != kvp::SocketError::None) return kConnectionLost;
  conn.position = conn.length;
  return 0;
}

bool appendBytes(NetConn& conn, const void* bytes, uint32_t n) {
  if (static_cast<uint64_t>(conn.length) + n > 0xFFFFF000u) return false;
  if (conn.length + n >= conn.capacity) {
    if (!ensureCapacity(conn, conn.length + n, true)) return false;
  }
  if (n > 0) std::memcpy(conn.buffer + conn.length, bytes, n);
  conn.length += n;
  return true;
}

}  // namespace kvs
