// Field encodings of requests and replies: byte, short (16-bit), long
// (32-bit), all big-endian two's complement; a block is a long length n and
// n bytes; a string is a block holding the text and its terminating zero.
//
// Put operations append to the reply being built (after resetReply); each
// gives false when the buffer could not grow, and the field is then left
// out.
//
// Get operations read the request at `position`. They never read past the
// body nor write past their destination: a field that runs past the body,
// a negative block length, or a block longer than its destination sets the
// connection's badRequest flag and gives zero (an empty block, an empty
// string) without moving on. Handlers read every field and then, when
// badRequest is set, answer with the request's failure reply instead of
// carrying it out.
#pragma once

#include <cstdint>

#include "server/net_conn.h"

namespace kvs {

bool putByte(NetConn& conn, uint8_t value);
bool putShort(NetConn& conn, int32_t value);  // the low 16 bits
bool putLong(NetConn& conn, int32_t value);
// The long n, then n bytes. n == kTextBlock sends the zero-terminated text
// `bytes` with its zero (strlen + 1 bytes). A negative n sends nothing.
constexpr int32_t kTextBlock = -3;
bool putBlock(NetConn& conn, const void* bytes, int32_t n);
bool putString(NetConn& conn, const char* text);

uint8_t getByte(NetConn& conn);
int32_t getShort(NetConn& conn);  // widened with its sign
int32_t getLong(NetConn& conn);

// Copies the next block into `into` (room for `capacity` bytes) and gives
// its length; -1 (and badRequest) when it does not fit or runs past the
// body. Bytes of `into` beyond the block are left as they were.
int32_t getBlock(NetConn& conn, void* into, uint32_t capacity);

// The next block without copying: `bytes` points at it inside the request
// (valid until the reply is started). Gives its length, or -1 (and
// badRequest) when it is longer than `limit` or runs past the body.
int32_t getBlockInPlace(NetConn& conn, uint32_t limit, const uint8_t*& bytes);

// Copies the next string into `into` (room for `capacity` bytes, at least
// 1) and always leaves it zero-terminated: a text that arrives without its
// zero is cut at its received length, or refused when it fills the whole
// destination. Gives the block's length, or -1 (and badRequest).
int32_t getString(NetConn& conn, char* into, uint32_t capacity);

}  // namespace kvs
