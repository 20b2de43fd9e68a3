// Run-length compression of record data.
//
// Files with kFlagBCompressed store the data part of each record piece in this
// form. A stored piece is its 16-bit big-endian length word followed by a
// token stream:
//
//   0x00..0x7F  t literal bytes follow                 (1 + t bytes)
//   0x80..0xEF  t - 0x80 copies (0 to 111) of the next byte   (2 bytes)
//   0xF0        next byte + 111 zero bytes (111 to 366)       (2 bytes)
//
// or, when the tokens would be longer than the data itself, the marker 0xF1
// followed by the data unchanged. Tokens 0xF1..0xFF are never valid inside
// a stream.
//
// Both functions are single passes without allocation and may be called from
// any thread on buffers it owns.
#pragma once

#include <cstdint>

namespace kv {

enum : int32_t {
  kCompressMaxLiteral = 127,  // longest literal token
  kCompressMaxRun = 111,      // longest repeat token
  kCompressZeroRunBase = 111, // a 0xF0 token covers 111 + its count byte
};

enum : uint8_t {
  kTokenRepeat = 0x80,      // 0x80 + count, then the byte
  kTokenZeroRun = 0xF0,     // then count - 111
  kTokenStoredPlain = 0xF1, // first byte of a piece stored uncompressed
};

// Expands one stored piece. `in` points at the piece's length word, which is
// not read: `inLength` is the number of stored bytes that follow it (the
// caller has taken them from the word's low 15 bits and checked that they
// lie inside its buffer). `out` receives a length word and the data; it must
// have room for 2 + `outMax` bytes.
//
// Returns the data length (also written into out's length word): 0 for an
// `inLength` of 0 or less; -2 for a token 0xF1..0xFF inside the stream or a
// token cut off by the end of the input (the caller raises 30). Raises 30
// when the data would exceed `outMax` bytes; nothing is written past
// out + 2 + outMax in any case.
int32_t decompressRecord(uint8_t* out, int32_t outMax, const uint8_t* in, int32_t inLength);

// Compresses one piece. `in` holds a big-endian length word L and L data
// bytes; `out`, which must not overlap `in`, receives the length word of
// the stored form and its bytes. The stored form is never longer than L + 1
// bytes, so `outCapacity` must be at least L + 3; a smaller capacity raises
// 13 before anything is written.
// Returns the stored length.
int32_t compressRecord(uint8_t* out, int32_t outCapacity, const uint8_t* in);

}  // namespace kv
