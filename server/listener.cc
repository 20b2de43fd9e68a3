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

// Every listener opened gets a new generation. An accepting thread serves
// only its own: a socket number can come back for a later listener, so the
// number alone cannot tell an old thread that its listener is gone.
std::mutex listenerMutex;
uint64_t listenerGeneration = 0;

uint64_t currentGeneration() {
  std::lock_guard<std::mutex> guard(listenerMutex);
  return listenerGeneration;
}

// Closes the listener if it is still the one of `generation` (0: any).
void closeListener(uint64_t generation) {
  kvp::SocketHandle socket = kvp::kInvalidSocket;
  {
    std::lock_guard<std::mutex> guard(listenerMutex);
    if (generation != 0 && generation != listenerGeneration) return;
    socket = listenSocket.exchange(kvp::kInvalidSocket);
    if (socket == kvp::kInvalidSocket) return;
    ++listenerGeneration;
    // Closed under the lock, so that no later listener can get the same
    // socket number before this one is gone.
    kvp::closeListenSocket(socket);
  }
  kvp::stopSockets();
}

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
    // The message first: the start fails only once it has been seen.
    reportPortInUse(port);
    signal->set(2);
    return 1;
  }
  const uint64_t generation = currentGeneration();
  const kvp::SocketHandle listening = listenSocket.load();
  signal->set(1);
  while (listening != kvp::kInvalidSocket && currentGeneration() == generation) {
    kvp::AcceptResult accepted = kvp::acceptConnection(listening);
    if (accepted.socket == kvp::kInvalidSocket) {
      if (currentGeneration() != generation) break;  // stopServer closed it
      if (kvp::isTransientAcceptError(accepted.error)) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      // A listener that can no longer accept is closed, so that the run
      // mode sees the server gone instead of staying deaf.
      closeListener(generation);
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
  std::lock_guard<std::mutex> guard(listenerMutex);
  kvp::SocketHandle socket = kvp::openListenSocket(options().address, port, 5);
  if (socket == kvp::kInvalidSocket) {
    kvp::stopSockets();
    return kvp::kInvalidSocket;
  }
  ++listenerGeneration;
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

void stopServer() { closeListener(0); }

uint32_t activeConnections() { return connectionCount.load(); }

}  // namespace kvsrv
