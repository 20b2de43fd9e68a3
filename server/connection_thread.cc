// The real server's connection routine and start-up hook, on the request
// loop and the sign-on code.
#include "server/net_conn.h"
#include "server/request_loop.h"
#include "server/sign_on.h"
#include "server/startup.h"

namespace kvsrv {

void serveConnection(kvp::SocketHandle socket) {
  kvs::NetConn* conn = kvs::createNetConn(socket);
  if (conn == nullptr) {
    kvp::closeSocket(socket);
    return;
  }
  kvs::handleClientRequests(*conn);
  kvs::destroyNetConn(conn);
}

void migrateServerSecurity() { kvs::migrateSecuritySettings(); }

}  // namespace kvsrv
