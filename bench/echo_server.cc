/*
 * Echoes length-prefixed messages back to clients on the loopback address. A detached thread
 * accepts connections and gives each one a detached thread, which runs until a receive or send
 * fails or a length is too large. The threads share only the listener handle, which tells the
 * accept loop whether a failure means shutdown.
 */
#include "bench/echo_server.h"

#include <atomic>
#include <thread>
#include <vector>

#include "kvfile32/byte_order.h"
#include "platform/socket.h"

namespace kvbench {
namespace {

std::atomic<kvp::SocketHandle> echoListener{kvp::kInvalidSocket};

void echoConnection(kvp::SocketHandle socket) {
  kvp::setConnectionOptions(socket, 60000);
  // A 4096-byte buffer per connection, as the server's home buffer.
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    if (kvp::receiveAll(socket, buffer.data(), 4) != kvp::SocketError::None) break;
    const uint32_t length = kv::getBE32(buffer.data());
    if (length > 16u * 1024 * 1024) break;
    // Grows to whole 4096-byte steps, prefix included: length 5000 needs 5004 bytes and gets 8192.
    if (length + 4 > buffer.size()) buffer.resize((length + 4 + 4095) / 4096 * 4096);
    if (length != 0 && kvp::receiveAll(socket, buffer.data() + 4, length) != kvp::SocketError::None) break;
    if (kvp::sendAll(socket, buffer.data(), length + 4) != kvp::SocketError::None) break;
  }
  kvp::closeSocket(socket);
}

void acceptLoop(kvp::SocketHandle listening) {
  for (;;) {
    kvp::AcceptResult accepted = kvp::acceptConnection(listening);
    if (accepted.socket == kvp::kInvalidSocket) {
      if (echoListener.load() == kvp::kInvalidSocket) return;
      if (kvp::isTransientAcceptError(accepted.error)) continue;
      return;
    }
    std::thread(echoConnection, accepted.socket).detach();
  }
}

}  // namespace

uint16_t startEchoServer() {
  if (!kvp::startSockets()) return 0;
  kvp::SocketHandle listening = kvp::openListenSocket("127.0.0.1", 0, 5);
  if (listening == kvp::kInvalidSocket) return 0;
  echoListener.store(listening);
  std::thread(acceptLoop, listening).detach();
  // Port 0 lets the system choose, so the caller learns the port here; 0 means failure.
  return kvp::localPort(listening);
}

void stopEchoServer() {
  // Clears the handle before closing it, so the accept loop sees the shutdown when its accept
  // fails.
  const kvp::SocketHandle listening = echoListener.exchange(kvp::kInvalidSocket);
  if (listening != kvp::kInvalidSocket) kvp::closeListenSocket(listening);
}

}  // namespace kvbench
