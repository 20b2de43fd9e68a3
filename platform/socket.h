// TCP sockets for the server, the client library and the tests: Windows
// sockets 1.1 on Windows, BSD sockets elsewhere. IPv4 only, as the server
// listens on an AF_INET stream socket.
//
// Sockets are blocking. A socket handle is owned by whoever holds it; any
// thread may call any function, and two threads may use one socket at once
// only as the operating system allows (one sending while another receives).
// On POSIX no call raises SIGPIPE: a send to a closed peer fails with
// SocketError::Closed instead.
//
// startSockets must succeed before any other call of this layer and every
// successful startSockets is balanced by one stopSockets (on Windows these
// are WSAStartup with version 1.1 and WSACleanup, counted by the system; on
// POSIX they do nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvp {

// SOCKET on Windows (a 32-bit value in the 32-bit build), a descriptor
// elsewhere.
using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

enum class SocketError {
  None,
  Closed,             // the peer closed the connection, or the socket was shut down/closed
  TimedOut,           // the receive time-out (or a wait's time-out) passed
  Interrupted,        // a signal or WSACancelBlockingCall interrupted the call
  ConnectionAborted,  // an incoming connection was reset before accept took it
  NoResources,        // out of descriptors, buffers or memory
  AddressInUse,       // bind: the port is taken
  Refused,            // connect: nobody listens there
  BadAddress,         // the address text names no IPv4 address or host
  Other,
};

// The system's error code of the calling thread's last failed socket call
// (WSAGetLastError on Windows, errno elsewhere); for messages and exit codes.
int lastSocketErrorCode();

// Starts Windows sockets asking for version 1.1; false when that fails or the
// granted version is not exactly 1.1. Always true on POSIX (where it also
// sets up nothing that needs undoing).
bool startSockets();
void stopSockets();

// Opens a TCP socket bound to `address` (dotted IPv4 text or a host name;
// "" means every local address, INADDR_ANY) and `port` (0: the system picks
// one, see localPort), listening with `backlog`. kInvalidSocket on failure,
// with the reason in `error` when it is given. On POSIX SO_REUSEADDR is set
// so that a restarted server can bind while old connections linger; on
// Windows it is not (there it would let two servers share the port).
SocketHandle openListenSocket(const std::string& address, uint16_t port, int backlog,
                              SocketError* error = nullptr);

// The local port a socket is bound to (getsockname); 0 on failure.
uint16_t localPort(SocketHandle socket);

struct AcceptResult {
  SocketHandle socket = kInvalidSocket;  // the new connection, owned by the caller
  SocketError error = SocketError::None;
  std::string peerAddress;               // dotted IPv4 text of the peer, when accepted
};

// Waits for and accepts one connection on a listening socket. A listening
// socket that closeListenSocket closes (from another thread) makes a waiting
// accept return with SocketError::Closed.
AcceptResult acceptConnection(SocketHandle listenSocket);

// True for the accept failures after which accepting again makes sense (after
// a short pause): Interrupted, ConnectionAborted, NoResources, TimedOut.
bool isTransientAcceptError(SocketError error);

// Connects to `host` (dotted IPv4 text or a host name) on `port`. The
// connection attempt is bounded by `timeoutMs` (0: the system's own limit).
// kInvalidSocket on failure, with the reason in `error` when it is given.
SocketHandle connectTo(const std::string& host, uint16_t port, int timeoutMs = 0,
                       SocketError* error = nullptr);

// The options of a server connection: TCP_NODELAY on, SO_KEEPALIVE on,
// SO_LINGER off (time 0), SO_RCVTIMEO of `receiveTimeoutMs` (0: none). False
// when any of them could not be set; each is tried regardless.
bool setConnectionOptions(SocketHandle socket, int receiveTimeoutMs);

// Single options, for the client and for send-side bounds.
bool setNoDelay(SocketHandle socket, bool on);
bool setReceiveTimeout(SocketHandle socket, int timeoutMs);  // 0: none
bool setSendTimeout(SocketHandle socket, int timeoutMs);     // 0: none

// Sends all `size` bytes, repeating after partial sends. None on success.
SocketError sendAll(SocketHandle socket, const void* data, size_t size);

// One receive of at most `capacity` bytes (capacity > 0). None with
// `received` > 0 on success; Closed when the peer closed the connection (a
// 0-byte read); TimedOut when the receive time-out passed.
SocketError receiveSome(SocketHandle socket, void* buffer, size_t capacity, size_t& received);

// Receives exactly `size` bytes, repeating after partial reads. A peer that
// closes before all have come gives Closed; `received` (when given) tells
// how many bytes did arrive.
SocketError receiveAll(SocketHandle socket, void* buffer, size_t size, size_t* received = nullptr);

// Waits until the socket has data to read (or the peer closed it), at most
// `timeoutMs` milliseconds (select). None when readable, TimedOut otherwise.
SocketError waitReadable(SocketHandle socket, int timeoutMs);

// Shuts down sending and receiving (shutdown both ways); the handle stays
// open until closeSocket. A thread blocked in a receive on it returns.
void shutdownSocket(SocketHandle socket);

// Closes a connection socket. kInvalidSocket is ignored.
void closeSocket(SocketHandle socket);

// Closes a listening socket so that a thread waiting in acceptConnection on
// it returns (on POSIX closing alone does not wake it: the socket is shut
// down first). kInvalidSocket is ignored. The caller must make sure that no
// thread starts a new accept on the handle after this call.
void closeListenSocket(SocketHandle socket);

}  // namespace kvp
