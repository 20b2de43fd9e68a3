// Sockets on a POSIX host: BSD sockets, IPv4.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvp {
namespace {

// Turns an errno value into the portable error, with 0 giving None. Callers that still have to
// close a descriptor pass a saved copy, as close may change errno.
SocketError classify(int code) {
  switch (code) {
    case 0:
      return SocketError::None;
    case EINTR:
      return SocketError::Interrupted;
    case ECONNABORTED:
    case EPROTO:
      return SocketError::ConnectionAborted;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return SocketError::NoResources;
    // A blocking socket reports EAGAIN when its SO_RCVTIMEO or SO_SNDTIMEO passes, so it means a
    // time-out here. EWOULDBLOCK gets its own label only where its value differs, since equal case
    // labels do not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return SocketError::TimedOut;
    case EADDRINUSE:
      return SocketError::AddressInUse;
    case ECONNREFUSED:
      return SocketError::Refused;
    // These codes mean the socket is of no further use. EBADF and EINVAL belong here so that an
    // accept that meets a closed or shut-down listener gives Closed, which isTransientAcceptError
    // does not count as worth retrying.
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EBADF:
    case EINVAL:  // accept on a socket that was shut down
    case ESHUTDOWN:
      return SocketError::Closed;
    default:
      return SocketError::Other;
  }
}

void setError(SocketError* error, SocketError value) {
  if (error != nullptr) *error = value;
}

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

// The upper bound is the largest int, so the cast in descriptor loses nothing. Descriptor 0 is
// valid here; kInvalidSocket (-1) is not.
bool validHandle(SocketHandle socket) { return socket >= 0 && socket <= 0x7fffffff; }

// Resolves dotted text or a host name into an IPv4 address.
bool resolve(const std::string& host, in_addr& address) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  // The first address is taken, and it must be copied before freeaddrinfo releases the list.
  address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

bool setIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(descriptor(socket), level, name, &value, sizeof value) == 0;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A negative
// time counts as 0, which means no time-out.
bool setTimeOption(SocketHandle socket, int name, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  timeval time;
  time.tv_sec = timeoutMs / 1000;
  time.tv_usec = (timeoutMs % 1000) * 1000;
  return setsockopt(descriptor(socket), SOL_SOCKET, name, &time, sizeof time) == 0;
}

}  // namespace

int lastSocketErrorCode() { return errno; }

bool startSockets() { return true; }

void stopSockets() {}

SocketHandle openListenSocket(const std::string& address, uint16_t port, int backlog,
                              SocketError* error) {
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // Stands when the address is empty; otherwise resolve overwrites it.
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && !resolve(address, local.sin_addr)) {
    setError(error, SocketError::BadAddress);
    return kInvalidSocket;
  }
  // Close-on-exec keeps the socket from leaking into programs this process starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(error, classify(errno));
    return kInvalidSocket;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, backlog) != 0) {
    // close may overwrite errno, so the code is saved and put back for lastSocketErrorCode.
    int code = errno;
    ::close(fd);
    errno = code;
    setError(error, classify(code));
    return kInvalidSocket;
  }
  setError(error, SocketError::None);
  return fd;
}

uint16_t localPort(SocketHandle socket) {
  if (!validHandle(socket)) return 0;
  sockaddr_in local;
  socklen_t size = sizeof local;
  if (getsockname(descriptor(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

AcceptResult acceptConnection(SocketHandle listenSocket) {
  AcceptResult result;
  if (!validHandle(listenSocket)) {
    result.error = SocketError::Closed;
    return result;
  }
  sockaddr_in peer;
  socklen_t size = sizeof peer;
  // accept4 sets close-on-exec in the same step, leaving no moment in which another thread's fork
  // and exec could inherit the connection. EINTR is not retried here; the caller sees Interrupted
  // and decides.
  int fd = accept4(descriptor(listenSocket), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) {
    result.error = classify(errno);
    return result;
  }
  // Stays empty, and so does peerAddress, when the peer's address is not a complete IPv4 one.
  char text[INET_ADDRSTRLEN] = {0};
  if (size >= sizeof peer && peer.sin_family == AF_INET) {
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  }
  result.socket = fd;
  result.peerAddress = text;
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(error, classify(errno));
    return kInvalidSocket;
  }
  int code = 0;
  if (timeoutMs <= 0) {
    while (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
  } else {
    // Non-blocking connect, bounded by poll, then back to blocking.
    int flags = fcntl(fd, F_GETFL, 0);
    // The old flags are kept in order to restore them after the attempt.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      code = errno;
      // Other codes are final, such as an immediate refusal; only EINPROGRESS has to be waited
      // for.
      if (code == EINPROGRESS) {
        pollfd wait = {fd, POLLOUT, 0};
        int ready;
        do {
          ready = poll(&wait, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          // poll sets no errno when its time passes, so the code is supplied here and becomes
          // TimedOut.
          code = ETIMEDOUT;
        } else if (ready < 0) {
          code = errno;
        } else {
          // Writability only says that the attempt has ended. SO_ERROR gives the outcome and
          // replaces EINPROGRESS in code: 0 when connected, ECONNREFUSED when nobody listens.
          socklen_t size = sizeof code;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
        }
      }
    }
    // Without this, sendAll and receiveSome would get EAGAIN at once on the connected socket and
    // report TimedOut.
    fcntl(fd, F_SETFL, flags);
  }
  if (code != 0) {
    ::close(fd);
    errno = code;
    setError(error, classify(code));
    return kInvalidSocket;
  }
  setError(error, SocketError::None);
  return fd;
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
  // The call stands before "&& ok" so that it runs even after an earlier option failed.
  ok = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) && ok;
  linger off;
  off.l_onoff = 0;
  off.l_linger = 0;
  ok = setsockopt(descriptor(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off) == 0 && ok;
  ok = setReceiveTimeout(socket, receiveTimeoutMs) && ok;
  return ok;
}

// Moves past what each send took: of 100 bytes, a send that takes 60 leaves 40 for the next round.
// After an error the caller is not told how many bytes went out.
SocketError sendAll(SocketHandle socket, const void* data, size_t size) {
  if (!validHandle(socket)) return SocketError::Closed;
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(descriptor(socket), next, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return classify(errno);
    }
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return SocketError::None;
}

// One successful recv ends the loop; only EINTR repeats it. Because received is cleared first, it
// is 0 after each failure.
SocketError receiveSome(SocketHandle socket, void* buffer, size_t capacity, size_t& received) {
  received = 0;
  if (!validHandle(socket)) return SocketError::Closed;
  if (capacity == 0) return SocketError::Other;
  for (;;) {
    ssize_t got = ::recv(descriptor(socket), buffer, capacity, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return classify(errno);
    }
    // A 0-byte result can be read as the peer's close because a capacity of 0 was refused above.
    if (got == 0) return SocketError::Closed;
    received = static_cast<size_t>(got);
    return SocketError::None;
  }
}

// If the peer sends 4 of 10 wanted bytes and closes, the result is Closed with received at 4. The
// socket's receive time-out applies to each single receive, not to the whole transfer. A size of 0
// gives None without touching the socket.
SocketError receiveAll(SocketHandle socket, void* buffer, size_t size, size_t* received) {
  size_t total = 0;
  SocketError error = SocketError::None;
  while (total < size) {
    size_t got = 0;
    error = receiveSome(socket, static_cast<char*>(buffer) + total, size - total, got);
    if (error != SocketError::None) break;
    total += got;
  }
  if (received != nullptr) *received = total;
  return error;
}

SocketError waitReadable(SocketHandle socket, int timeoutMs) {
  if (!validHandle(socket)) return SocketError::Closed;
  pollfd wait = {descriptor(socket), POLLIN, 0};
  for (;;) {
    // A negative time would make poll wait without limit, so it becomes 0, a check that returns at
    // once.
    int ready = poll(&wait, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return classify(errno);
    // poll also counts a hang-up or a socket error as ready; the next receiveSome tells which it
    // is.
    return ready == 0 ? SocketError::TimedOut : SocketError::None;
  }
}

void shutdownSocket(SocketHandle socket) {
  if (validHandle(socket)) ::shutdown(descriptor(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket) {
  if (validHandle(socket)) ::close(descriptor(socket));
}

void closeListenSocket(SocketHandle socket) {
  if (!validHandle(socket)) return;
  // A thread waiting in accept on Linux is woken only by the shut-down.
  ::shutdown(descriptor(socket), SHUT_RDWR);
  ::close(descriptor(socket));
}

}  // namespace kvp
