// Sockets on Windows: Windows sockets 1.1 (WSAStartup asks for 1.1; only
// the calls of that version are used), IPv4.
#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>

namespace kvp {
namespace {

// Counterpart of the POSIX mapping for Winsock codes, which come from WSAGetLastError and not from
// errno. Both must give the same SocketError for the same situation, as callers see only that.
SocketError classify(int code) {
  switch (code) {
    case 0:
      return SocketError::None;
    case WSAEINTR:
      return SocketError::Interrupted;
    case WSAECONNABORTED:
      return SocketError::ConnectionAborted;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return SocketError::NoResources;
    // WSAETIMEDOUT comes from a passed SO_RCVTIMEO or SO_SNDTIMEO, and connectTo also sets it
    // itself when its select runs out of time.
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return SocketError::TimedOut;
    case WSAEADDRINUSE:
      return SocketError::AddressInUse;
    case WSAECONNREFUSED:
      return SocketError::Refused;
    case WSAECONNRESET:
    case WSAENOTCONN:
    // Winsock reports WSAENOTSOCK for a handle that has already been closed, so using one gives
    // Closed.
    case WSAENOTSOCK:
    case WSAESHUTDOWN:
    case WSAEINVAL:
    case WSAENETRESET:
      return SocketError::Closed;
    default:
      return SocketError::Other;
  }
}

void setError(SocketError* error, SocketError value) {
  if (error != nullptr) *error = value;
}

SOCKET handle(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Unlike on POSIX, 0 is refused too. There is no range check because a SOCKET is an unsigned
// handle of pointer size, not a small int.
bool validHandle(SocketHandle socket) { return socket != kInvalidSocket && socket != 0; }

bool resolve(const std::string& host, in_addr& address) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  unsigned long number = inet_addr(host.c_str());
  if (number != INADDR_NONE || host == "255.255.255.255") {
    address.s_addr = number;
    return true;
  }
  hostent* entry = gethostbyname(host.c_str());
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) return false;
  // The hostent belongs to Winsock and a later call may overwrite it, so the address is copied out
  // and nothing is freed.
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return true;
}

bool setIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool setTimeOption(SocketHandle socket, int name, int timeoutMs) {
  // Windows takes these time-outs as a DWORD of milliseconds, not as a timeval. 0 means no
  // time-out, and negative values are turned into it.
  DWORD time = timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs);
  return setsockopt(handle(socket), SOL_SOCKET, name, reinterpret_cast<const char*>(&time), sizeof time) == 0;
}

// Pieces of at most this size go to one send or recv (their count is an int).
constexpr size_t kMaxPiece = 1 << 30;

}  // namespace

int lastSocketErrorCode() { return WSAGetLastError(); }

bool startSockets() {
  WSADATA data;
  // The low byte is the major version and the high byte the minor one, so 0x101 asks for 1.1.
  if (WSAStartup(0x101, &data) != 0) return false;
  if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
    // The WSAStartup above succeeded and was counted, so it has to be balanced here: after a false
    // result the caller does not call stopSockets.
    WSACleanup();
    return false;
  }
  return true;
}

void stopSockets() { WSACleanup(); }

SocketHandle openListenSocket(const std::string& address, uint16_t port, int backlog,
                              SocketError* error) {
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && !resolve(address, local.sin_addr)) {
    setError(error, SocketError::BadAddress);
    return kInvalidSocket;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    setError(error, classify(WSAGetLastError()));
    return kInvalidSocket;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(s, backlog) != 0) {
    // closesocket may replace the thread's last error, so the code is saved first and set again
    // for lastSocketErrorCode.
    int code = WSAGetLastError();
    closesocket(s);
    WSASetLastError(code);
    setError(error, classify(code));
    return kInvalidSocket;
  }
  setError(error, SocketError::None);
  // INVALID_SOCKET has all bits set, which as a SocketHandle is -1, the same as kInvalidSocket.
  return static_cast<SocketHandle>(s);
}

uint16_t localPort(SocketHandle socket) {
  if (!validHandle(socket)) return 0;
  sockaddr_in local;
  int size = sizeof local;
  if (getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

AcceptResult acceptConnection(SocketHandle listenSocket) {
  AcceptResult result;
  if (!validHandle(listenSocket)) {
    result.error = SocketError::Closed;
    return result;
  }
  sockaddr_in peer;
  // Zeroed so that sin_family does not hold a stray AF_INET if accept fills nothing in.
  std::memset(&peer, 0, sizeof peer);
  int size = sizeof peer;
  SOCKET s = accept(handle(listenSocket), reinterpret_cast<sockaddr*>(&peer), &size);
  if (s == INVALID_SOCKET) {
    result.error = classify(WSAGetLastError());
    return result;
  }
  result.socket = static_cast<SocketHandle>(s);
  if (peer.sin_family == AF_INET) {
    // inet_ntoa returns a buffer that Winsock reuses, so the text is copied into the result at
    // once.
    const char* text = inet_ntoa(peer.sin_addr);
    if (text != nullptr) result.peerAddress = text;
  }
  return result;
}

bool isTransientAcceptError(SocketError error) {
  return error == SocketError::Interrupted || error == SocketError::ConnectionAborted ||
         error == SocketError::NoResources || error == SocketError::TimedOut;
}

SocketHandle connectTo(const std::string& host, uint16_t port, int timeoutMs, SocketError* error) {
  sockaddr_in remote;
  std::memset(&remote, 0, sizeof remote);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (!resolve(host, remote.sin_addr)) {
    setError(error, SocketError::BadAddress);
    return kInvalidSocket;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    setError(error, classify(WSAGetLastError()));
    return kInvalidSocket;
  }
  int code = 0;
  if (timeoutMs <= 0) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) code = WSAGetLastError();
  } else {
    // The socket is non-blocking only during the attempt, so that connect returns at once and
    // select can bound the wait.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        // On Windows select reports a connection that succeeded in the write set and one that
        // failed in the except set. Watching only the write set would turn a refusal into a
        // time-out.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval time;
        // For example, 2750 ms becomes 2 s and 750000 us.
        time.tv_sec = timeoutMs / 1000;
        time.tv_usec = (timeoutMs % 1000) * 1000;
        // Windows ignores the first argument, so 0 will do.
        int ready = select(0, nullptr, &writable, &failed, &time);
        if (ready == 0) {
          code = WSAETIMEDOUT;
        } else if (ready < 0) {
          code = WSAGetLastError();
        } else if (FD_ISSET(s, &failed)) {
          int size = sizeof code;
          // The attempt is known to have failed here, so code must not end up 0, or the dead
          // socket would be returned as connected. WSAECONNREFUSED stands in when the system names
          // no reason.
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0 || code == 0) {
            code = WSAECONNREFUSED;
          }
        } else {
          code = 0;
        }
      }
    }
    // Back to blocking, since sendAll and receiveSome take WSAEWOULDBLOCK for a time-out.
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
  }
  if (code != 0) {
    closesocket(s);
    WSASetLastError(code);
    setError(error, classify(code));
    return kInvalidSocket;
  }
  setError(error, SocketError::None);
  return static_cast<SocketHandle>(s);
}

bool setNoDelay(SocketHandle socket, bool on) {
  return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool setReceiveTimeout(SocketHandle socket, int timeoutMs) {
  return setTimeOption(socket, SO_RCVTIMEO, timeoutMs);
}

bool setSendTimeout(SocketHandle socket, int timeoutMs) {
  return setTimeOption(socket, SO_SNDTIMEO, timeoutMs);
}

bool setConnectionOptions(SocketHandle socket, int receiveTimeoutMs) {
  bool ok = setNoDelay(socket, true);
  // Each call comes before "&& ok", so one failed option does not keep the others from being
  // tried.
  ok = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) && ok;
  linger off;
  off.l_onoff = 0;
  off.l_linger = 0;
  ok = setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off) == 0 &&
       ok;
  ok = setReceiveTimeout(socket, receiveTimeoutMs) && ok;
  return ok;
}

SocketError sendAll(SocketHandle socket, const void* data, size_t size) {
  if (!validHandle(socket)) return SocketError::Closed;
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // The count is an int, so larger sizes are sent in pieces: 3 GiB goes out as at least three
    // sends of at most 1 GiB each. Casting such a size directly could give a negative count.
    int piece = static_cast<int>(size < kMaxPiece ? size : kMaxPiece);
    int sent = ::send(handle(socket), next, piece, 0);
    if (sent == SOCKET_ERROR) return classify(WSAGetLastError());
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return SocketError::None;
}

// Makes a single recv. Unlike the POSIX version it does not repeat an interrupted call, so
// WSAEINTR reaches the caller as Interrupted.
SocketError receiveSome(SocketHandle socket, void* buffer, size_t capacity, size_t& received) {
  received = 0;
  if (!validHandle(socket)) return SocketError::Closed;
  if (capacity == 0) return SocketError::Other;
  int piece = static_cast<int>(capacity < kMaxPiece ? capacity : kMaxPiece);
  int got = ::recv(handle(socket), static_cast<char*>(buffer), piece, 0);
  if (got == SOCKET_ERROR) return classify(WSAGetLastError());
  // Only the peer's close gives 0 here, as a capacity of 0 has been refused already.
  if (got == 0) return SocketError::Closed;
  received = static_cast<size_t>(got);
  return SocketError::None;
}

SocketError receiveAll(SocketHandle socket, void* buffer, size_t size, size_t* received) {
  size_t total = 0;
  SocketError error = SocketError::None;
  while (total < size) {
    size_t got = 0;
    error = receiveSome(socket, static_cast<char*>(buffer) + total, size - total, got);
    // The first error ends the transfer, but the bytes that came before it stay in the buffer and
    // are counted in total.
    if (error != SocketError::None) break;
    total += got;
  }
  if (received != nullptr) *received = total;
  return error;
}

SocketError waitReadable(SocketHandle socket, int timeoutMs) {
  if (!validHandle(socket)) return SocketError::Closed;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(handle(socket), &readable);
  // A negative time becomes 0, so select checks once and returns without waiting.
  if (timeoutMs < 0) timeoutMs = 0;
  timeval time;
  time.tv_sec = timeoutMs / 1000;
  time.tv_usec = (timeoutMs % 1000) * 1000;
  int ready = select(0, &readable, nullptr, nullptr, &time);
  if (ready == SOCKET_ERROR) return classify(WSAGetLastError());
  // A connection closed by the peer counts as readable too, so None does not promise data; the
  // following receive may give Closed.
  return ready == 0 ? SocketError::TimedOut : SocketError::None;
}

void shutdownSocket(SocketHandle socket) {
  // The number 2 is the value that Winsock 2 names SD_BOTH.
  if (validHandle(socket)) ::shutdown(handle(socket), 2 /* both */);
}

void closeSocket(SocketHandle socket) {
  if (validHandle(socket)) closesocket(handle(socket));
}

void closeListenSocket(SocketHandle socket) {
  // Closing wakes a thread waiting in accept on Windows.
  if (validHandle(socket)) closesocket(handle(socket));
}

}  // namespace kvp
