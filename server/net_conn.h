// NetConn: one client connection's socket and its single message buffer.
//
// A request body is received into the buffer, decoded with the get
// operations of field_codec.h, and then overwritten by the reply, which the
// put operations build behind four bytes reserved for the length prefix.
// Frames are a 4-byte big-endian body length followed by the body.
//
// Ownership: the connection thread that accepted the socket creates the
// record with createNetConn, runs handleClientRequests (request_loop.h) on
// it and destroys it with destroyNetConn, which also closes the socket. A
// NetConn is used by that one thread only; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "server/owned_handles.h"

namespace kvs {

constexpr uint32_t kHomeBufferSize = 4096;
constexpr uint32_t kDefaultMaxBody = 16u * 1024u * 1024u;
constexpr int kConnectionLost = 5;

struct NetConn {
  uint8_t* buffer = nullptr;  // homeBuffer or one larger buffer of its own
  uint32_t capacity = 0;      // bytes of buffer, a multiple of 4096
  uint32_t length = 0;        // request: body length; reply: frame length with its prefix
  uint32_t position = 0;      // next byte the get operations read
  uint8_t* homeBuffer = nullptr;
  kvp::SocketHandle socket = kvp::kInvalidSocket;
  char clientIdentity[128] = {};
  int32_t accessRights = 0;  // the last sign-on's result; 0 until one
  // Whether a sign-on that matched no permission entry (rights -1) lets the
  // connection work; decided at that sign-on from the server settings.
  bool unlistedAllowed = false;
  // Set by a get operation that would read past the body or overrun its
  // destination; the request is then answered with its failure reply and
  // not carried out. Cleared by receiveRequest.
  bool badRequest = false;
  // The runtime error number that REQ_SERVER_ERRNO reports: the last one
  // stored by REQ_GET_ERRNO or by a failed host request of this connection.
  int32_t runtimeErrno = 0;
  // Announced body lengths above this close the connection.
  uint32_t maxBody = kDefaultMaxBody;
  // Environments, files and searches this connection allocated or opened.
  OwnedHandles owned;
};

// A new record for an accepted socket, with its 4096-byte home buffer, or
// nullptr when memory runs out (the caller then closes the socket).
NetConn* createNetConn(kvp::SocketHandle socket);

// Closes the socket and frees the buffers and the record; nullptr is
// ignored. Does not free what `owned` names (handleClientRequests does).
void destroyNetConn(NetConn* conn);

// Reads one frame: afterwards length is the body length and position 0.
// 0, or kConnectionLost: socket error, time-out, peer closed (also in the
// middle of a frame), a body above maxBody, or no memory for the body.
int receiveRequest(NetConn& conn);

// Starts a reply: length and position 4, behind the prefix.
void resetReply(NetConn& conn);

// Writes the prefix (length - 4) and sends the `length` bytes of the
// buffer. 0, or kConnectionLost. Afterwards position == length.
int sendReply(NetConn& conn);

// Makes sure a buffer of at least n bytes exists. keep false drops the
// contents (length and position 0); keep true copies the first `length`
// bytes into a new buffer and must only be asked for n >= capacity.
// Buffers above 4096 bytes are sized to n rounded up to 4096; a buffer is
// given back to homeBuffer when n fits there and shrunk when n leaves
// 4096 bytes or more of it unused. False when no buffer could be had.
bool ensureCapacity(NetConn& conn, uint32_t n, bool keep);

// Appends n bytes at `length`, growing the buffer as needed. False (and
// nothing written) when the buffer cannot grow.
bool appendBytes(NetConn& conn, const void* bytes, uint32_t n);

}  // namespace kvs
