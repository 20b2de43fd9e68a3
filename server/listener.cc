#include "server/listener.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/debug_string.h"
#include "server/message_box.h"

namespace kvsrv {

std::atomic<uint16_t> serverPort{0};
std::atomic<kvp::SocketHandle> listenSocket{kvp::kInvalidSocket};

namespace {

// Pause before accepting again after a transient failure (out of
// descriptors, say): long enough for a connection to end and give one back.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

ListenerOptions& options() {
  static ListenerOptions* current = new ListenerOptions();
  return *current;
}

std::atomic<uint32_t> connectionCount{0};

// How the accepting thread tells startServer that it listens or gave up.
struct StartSignal {
  std::mutex mutex;
  std::condition_variable changed;
  int state = 0;  // 0 starting, 1 listening, 2 ended
  void set(int value) {
    std::lock_guard<std::mutex> guard(mutex);
    if (state == 0) state = value;
    changed.notify_all();
  }
};

void connectionThread(kvp::SocketHandle socket, ConnectionRoutine routine, int idleTimeoutMs) {
  // Each connection holds the socket layer itself, so that a stopServer
  // releasing the listener's share leaves running connections working.
  const bool started = kvp::startSockets();
  kvp::setConnectionOptions(socket, idleTimeoutMs);
  routine(socket);
  if (started) kvp::stopSockets();
  connectionCount.fetch_sub(1);
}

void startConnection(kvp::SocketHandle socket) {
  const ListenerOptions& current = options();
  const uint32_t limit = current.maxConnections == 0 ? 1 : current.maxConnections;
  if (current.routine == nullptr || connectionCount.fetch_add(1) >= limit) {
    if (current.routine != nullptr) connectionCount.fetch_sub(1);
    kvp::closeSocket(socket);
    return;
  }
  try {
    std::thread(connectionThread, socket, current.routine, current.idleTimeoutMs).detach();
  } catch (const std::system_error&) {
    // No thread for it: this connection is not served, the others are.
    connectionCount.fetch_sub(1);
    kvp::closeSocket(socket);
  }
}

void reportPortInUse(uint16_t port) {
  char text[128];
  std::snprintf(text, sizeof text, "Unable to open socket %d. Another process may be using it.", port);
  if (options().interactive) {
    showMessageBox(text, "Korvane ODBC Driver Error", MessageIcon::Warning);
  } else {
    debugString(" [MY_SERVICE] Unable to open socket %d\n", port);
  }
}

int acceptLoop(const std::shared_ptr<StartSignal>& signal) {
  const uint16_t port = serverPort.load();
  if (openListener(port) == kvp::kInvalidSocket) {
    signal->set(2);
    reportPortInUse(port);
    return 1;
  }
  signal->set(1);
  for (;;) {
    const kvp::SocketHandle listening = listenSocket.load();
    if (listening == kvp::kInvalidSocket) break;
    kvp::AcceptResult accepted = kvp::acceptConnection(listening);
    if (accepted.socket == kvp::kInvalidSocket) {
      if (listenSocket.load() == kvp::kInvalidSocket) break;  // stopServer closed it
      if (kvp::isTransientAcceptError(accepted.error)) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      // A listener that can no longer accept is closed, so that the run
      // mode sees the server gone instead of staying deaf.
      stopServer();
      break;
    }
    startConnection(accepted.socket);
  }
  return 1;
}

}  // namespace

void setListenerOptions(const ListenerOptions& newOptions) { options() = newOptions; }

kvp::SocketHandle openListener(uint16_t port) {
  stopServer();
  if (!kvp::startSockets()) return kvp::kInvalidSocket;
  kvp::SocketHandle socket = kvp::openListenSocket(options().address, port, 5);
  if (socket == kvp::kInvalidSocket) {
    kvp::stopSockets();
    return kvp::kInvalidSocket;
  }
  listenSocket.store(socket);
  return socket;
}

int acceptConnections() { return acceptLoop(std::make_shared<StartSignal>()); }

int startServer() {
  auto signal = std::make_shared<StartSignal>();
  try {
    std::thread([signal] {
      acceptLoop(signal);
      signal->set(2);
    }).detach();
  } catch (const std::system_error& failure) {
    return failure.code().value() != 0 ? failure.code().value() : -1;
  }
  std::unique_lock<std::mutex> lock(signal->mutex);
  signal->changed.wait(lock, [&] { return signal->state != 0; });
  return signal->state == 1 ? 0 : -1;
}

void stopServer() {
  const kvp::SocketHandle socket = listenSocket.exchange(kvp::kInvalidSocket);
  if (socket == kvp::kInvalidSocket) return;
  kvp::closeListenSocket(socket);
  kvp::stopSockets();
}

uint32_t activeConnections() { return connectionCount.load(); }

}  // namespace kvsrv
