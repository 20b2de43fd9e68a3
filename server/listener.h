// The listener: the listening socket, the accepting thread, the start and
// stop operations of the run modes, and one detached thread per accepted
// connection.
//
// The server is up while `listenSocket` is valid. startServer starts the
// accepting thread and returns once it listens (or has given up); stopServer
// closes the listening socket, after which the accepting thread ends;
// connections already running go on until their clients leave or the
// process ends.
//
// Accepting: a transient accept failure (interrupted, connection aborted,
// out of descriptors or memory) is retried after a short pause; any other
// failure ends accepting. Once `maxConnections` connections run at once, a
// further accepted connection is closed at once, so that a flood cannot
// exhaust threads or memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace kvsrv {

// The routine of a connection's thread. It owns the accepted socket (whose
// options are already set) and must close it before it returns.
using ConnectionRoutine = void (*)(kvp::SocketHandle socket);

struct ListenerOptions {
  std::string address;            // "" listens on every local address
  uint32_t maxConnections = 4096;  // simultaneous connections (0 counts as 1)
  int idleTimeoutMs = 60000;      // receive time-out of every connection (0: none)
  // When the port cannot be opened: true shows the message box (windowed
  // mode, someone is there to close it); false writes the text to the
  // debugger output, so that nothing holds the accepting thread.
  bool interactive = true;
  ConnectionRoutine routine = nullptr;  // the run modes give serveConnection
};

// The port decided at start-up.
extern std::atomic<uint16_t> serverPort;
// The listening socket, or kInvalidSocket when the server does not listen.
extern std::atomic<kvp::SocketHandle> listenSocket;

// Sets what the next startServer uses. Call before startServer, never while
// the server runs.
void setListenerOptions(const ListenerOptions& options);

// Closes an earlier listener (stopServer), starts the socket layer and opens
// the listening socket on `port` with a backlog of 5; stores and returns it,
// or returns kInvalidSocket.
kvp::SocketHandle openListener(uint16_t port);

// The accepting thread's routine; gives 1 when it ends.
int acceptConnections();

// Starts the accepting thread and waits until the server listens: 0 when it
// does, -1 when the accepting thread ended first (the port could not be
// opened), or the system's error code when the thread could not be started.
int startServer();

// Closes the listening socket, if any, and releases the socket layer. Safe
// from any thread, and repeated.
void stopServer();

// Connections being served now.
uint32_t activeConnections();

}  // namespace kvsrv
