// Sockets: first compiling form; the calls fail until implemented.
#include "platform/socket.h"

namespace kvp {

int lastSocketErrorCode() { return 0; }
bool startSockets() { return false; }
void stopSockets() {}
SocketHandle openListenSocket(const std::string&, uint16_t, int, SocketError* error) {
  if (error) *error = SocketError::Other;
  return kInvalidSocket;
}
uint16_t localPort(SocketHandle) { return 0; }
AcceptResult acceptConnection(SocketHandle) {
  AcceptResult r;
  r.error = SocketError::Other;
  return r;
}
bool isTransientAcceptError(SocketError error) {
  return error == SocketError::Interrupted || error == SocketError::ConnectionAborted ||
         error == SocketError::NoResources || error == SocketError::TimedOut;
}
SocketHandle connectTo(const std::string&, uint16_t, int, SocketError* error) {
  if (error) *error = SocketError::Other;
  return kInvalidSocket;
}
bool setConnectionOptions(SocketHandle, int) { return false; }
bool setNoDelay(SocketHandle, bool) { return false; }
bool setReceiveTimeout(SocketHandle, int) { return false; }
bool setSendTimeout(SocketHandle, int) { return false; }
SocketError sendAll(SocketHandle, const void*, size_t) { return SocketError::Other; }
SocketError receiveSome(SocketHandle, void*, size_t, size_t& received) {
  received = 0;
  return SocketError::Other;
}
SocketError receiveAll(SocketHandle, void*, size_t, size_t* received) {
  if (received) *received = 0;
  return SocketError::Other;
}
SocketError waitReadable(SocketHandle, int) { return SocketError::Other; }
void shutdownSocket(SocketHandle) {}
void closeSocket(SocketHandle) {}
void closeListenSocket(SocketHandle) {}

}  // namespace kvp
