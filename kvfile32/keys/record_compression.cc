/*
 * Turns one record piece into run-length tokens and back. Compression scans the data from left to
 * right, cutting it into runs of three or more equal bytes and the literals between them, and
 * gives both to a TokenWriter that refuses to let the stream outgrow the data. After a refusal the
 * scan stops and the piece is stored plainly behind a marker byte. Expansion tells the two forms
 * apart by the first stored byte and checks each token against the input and the output maximum
 * before copying.
 */
#include "kvfile32/keys/record_compression.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"

namespace kv {

namespace {

enum : int32_t { kLengthWord = 2 };

// Two equal bytes do not count: a repeat token for them would take two bytes as well. The bounds
// test comes first, so nothing behind the data is read.
bool runOfThreeAt(const uint8_t* data, int32_t i, int32_t length) {
  return i + 2 < length && data[i] == data[i + 1] && data[i] == data[i + 2];
}

// Appends tokens to the stream at `stream`, refusing anything that would
// make it longer than `limit` (the data length): then the piece is stored
// plainly and the tokens are thrown away.
struct TokenWriter {
  uint8_t* stream;
  int32_t limit;
  int32_t length = 0;
  bool overflow = false;

  void pair(uint8_t token, uint8_t value) {
    if (overflow || length + 2 > limit) {
      overflow = true;
      return;
    }
    stream[length++] = token;
    stream[length++] = value;
  }
  void literal(const uint8_t* bytes, int32_t n) {
    // Reaching the limit exactly is allowed: AAAB becomes 83 41 01 42, four bytes for four, and
    // stays a token stream.
    if (overflow || length + 1 + n > limit) {
      overflow = true;
      return;
    }
    stream[length++] = static_cast<uint8_t>(n);
    std::memcpy(stream + length, bytes, static_cast<size_t>(n));
    length += n;
  }
};

// Writes the tokens of a run of `r` (at least 3) bytes `value`.
void emitRun(TokenWriter& w, uint8_t value, int32_t r) {
  if (r <= kCompressMaxRun) {
    w.pair(static_cast<uint8_t>(kTokenRepeat + r), value);
    return;
  }
  int32_t rest = r;
  if (value != 0x00) {
    while (rest >= kCompressMaxRun) {
      w.pair(static_cast<uint8_t>(kTokenRepeat + kCompressMaxRun), value);
      rest -= kCompressMaxRun;
    }
  } else {
    // Strictly greater, so a remainder of exactly 111 zeros leaves as a repeat token: 477 zeros
    // give F0 FF EF 00.
    while (rest > kCompressZeroRunBase) {
      int32_t count = rest - kCompressZeroRunBase;
      if (count > 255) count = 255;
      w.pair(kTokenZeroRun, static_cast<uint8_t>(count));
      rest -= kCompressZeroRunBase + count;
    }
  }
  if (rest > 0) w.pair(static_cast<uint8_t>(kTokenRepeat + rest), value);
}

}  // namespace

int32_t decompressRecord(uint8_t* out, int32_t outMax, const uint8_t* in, int32_t inLength) {
  uint8_t* data = out + kLengthWord;
  if (outMax < 0) outMax = 0;
  if (inLength <= 0) {
    putBE16(out, 0);
    return 0;
  }
  const uint8_t* stored = in + kLengthWord;
  if (stored[0] == kTokenStoredPlain) {
    const int32_t n = inLength - 1;
    if (n > outMax) raise(kErrDecompression);
    std::memcpy(data, stored + 1, static_cast<size_t>(n));
    putBE16(out, static_cast<uint16_t>(n));
    return n;
  }
  int32_t p = 0;
  int32_t o = 0;
  while (p < inLength) {
    const uint8_t t = stored[p];
    if (t <= 0x7F) {
      const int32_t n = t;
      if (p + 1 + n > inLength) return -2;
      if (o + n > outMax) raise(kErrDecompression);
      std::memcpy(data + o, stored + p + 1, static_cast<size_t>(n));
      o += n;
      p += 1 + n;
      continue;
    }
    // With 0xF1 and above refused, 0xF0 is the only token left over 0xEF, so the repeat count
    // below stays within 0 to 111.
    if (t >= kTokenStoredPlain) return -2;
    if (p + 2 > inLength) return -2;
    const int32_t n = t == kTokenZeroRun ? stored[p + 1] + kCompressZeroRunBase : t - kTokenRepeat;
    const uint8_t value = t == kTokenZeroRun ? 0x00 : stored[p + 1];
    if (o + n > outMax) raise(kErrDecompression);
    std::memset(data + o, value, static_cast<size_t>(n));
    o += n;
    p += 2;
  }
  putBE16(out, static_cast<uint16_t>(o));
  return o;
}

int32_t compressRecord(uint8_t* out, int32_t outCapacity, const uint8_t* in) {
  const int32_t length = getBE16(in);
  if (outCapacity < length + 1 + kLengthWord) raise(kErrRecordSize);
  const uint8_t* data = in + kLengthWord;
  TokenWriter w{out + kLengthWord, length};
  int32_t i = 0;
  while (i < length && !w.overflow) {
    if (runOfThreeAt(data, i, length)) {
      int32_t r = 3;
      while (i + r < length && data[i + r] == data[i]) ++r;
      emitRun(w, data[i], r);
      i += r;
      continue;
    }
    // No run starts at i, so its byte is taken unchecked. The literal takes a further byte only
    // while two more lie behind it, so the last two bytes of the data, when no run covers them,
    // become literals of one byte each.
    int32_t n = 1;
    while (n < kCompressMaxLiteral && i + n + 2 < length && !runOfThreeAt(data, i + n, length)) ++n;
    w.literal(data + i, n);
    i += n;
  }
  if (w.overflow) {
    // Stored plainly: the marker, then the data as it is.
    out[kLengthWord] = kTokenStoredPlain;
    std::memcpy(out + kLengthWord + 1, data, static_cast<size_t>(length));
    putBE16(out, static_cast<uint16_t>(length + 1));
    return length + 1;
  }
  putBE16(out, static_cast<uint16_t>(w.length));
  return w.length;
}

}  // namespace kv
