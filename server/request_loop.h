// The request loop of one connection.
#pragma once

#include "server/net_conn.h"

namespace kvs {

// Serves the connection until the peer closes it, it stays idle longer than
// the idle time-out (setting IdleTimeout, 60 s), a frame is unusable (cut
// off, or announcing a body above the setting MaxRequestBytes) or a reply
// cannot be sent: receive a request, pick its handler by the opcode,
// check admission and the sign-on rights, send the one reply, repeat.
//
// Before the first REQ_ALLOC_ENV every request counts as the unknown
// opcode 99. Unknown opcodes are answered with the short 3 and a line on
// standard error. Requests that the rights refuse are answered with their
// first reply field set to -1.
//
// Sets the socket's connection options (no delay, keep-alive, no linger,
// the receive time-out, and a send time-out of the same length) first. At the end it frees the environments the
// connection allocated, closes the files and searches it left open; the
// caller then destroys the NetConn. Runs on the connection's own thread.
void handleClientRequests(NetConn& conn);

// One received request: dispatches it and leaves the reply in the buffer
// (ready for sendReply). `admitted` is the connection's admission flag.
void dispatchRequest(NetConn& conn, bool& admitted);

}  // namespace kvs
