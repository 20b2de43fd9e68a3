/*
 * Puts sequence numbers into a record image and keeps the file's duplicateCounter at least as high
 * as a larger number the record brings. fillAutoSequence walks the flagged segments up to
 * autoSegment, finds each value in the image, checks its length, reads it, and then either keeps
 * it or overwrites it with the next number. A number given out goes into the image only:
 * duplicateCounter is not advanced here, and the return value tells the caller whether the record
 * had a value of its own. Positions depend on the image's current data length, so they hold only
 * until a field is widened.
 */
#include "kvfile32/write/auto_sequence.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/write/record_write.h"

namespace kv {

namespace {

enum : uint16_t {
  kAutoInteger = 0x0200,
  kAutoZeroFilled = 0x0800,
  kAutoBlankFilled = 0x1000,
  kAutoDecimal = kAutoZeroFilled | kAutoBlankFilled,
};

// One more than this wraps to 0 in 32 bits, so no further number can follow it.
constexpr uint32_t kCounterExhausted = 0xFFFFFFFFu;

// Where a segment's value lies in the image.
struct AutoValue {
  int32_t start = 0;    // image offset of the value
  int32_t length = 0;   // bytes of it the record holds
  bool widenable = false;  // a data field that exists: it can be widened
};

int32_t dataStart(const OpenFile& file) { return kRecordKeyArea + file.keyLength + 2; }
int32_t dataLengthOf(const OpenFile& file, const uint8_t* image) {
  return getBE16(image + kRecordKeyArea + file.keyLength) & kPieceLengthMask;
}

// The length returned runs to the end of the source, not of the segment, so it can exceed the
// segment's length; the caller cuts it down.
AutoValue locateValue(const OpenFile& file, const uint8_t* image, int32_t segment) {
  AutoValue v;
  const int32_t field = file.segField[segment];
  if (field == kFieldKeyArea) {
    v.start = kRecordKeyArea;
    v.length = image[0] & kKeyAreaLengthMask;
    if (v.length > file.keyLength) v.length = file.keyLength;
  } else {
    const int32_t data = dataStart(file);
    int32_t length = dataLengthOf(file, image);
    // A stored length larger than the buffer would otherwise send the separator scan past the end
    // of the image.
    if (length > file.recordBufSize - data) length = file.recordBufSize - data;
    if (field == kFieldWholeData) {
      v.start = data;
      v.length = length;
    } else if (file.fieldSeparator == kLengthPrefixed) {
      const ByteSpan span = locateField(image + data, length, field, file.fieldSeparator);
      v.start = static_cast<int32_t>(span.data - image);
      v.length = span.length;
    } else {
      // Field n starts behind the (n - 1)th separator; a record with fewer
      // separators has no field n.
      int32_t pos = 0;
      int32_t f = 1;
      while (f < field && pos < length) {
        if (image[data + pos] == file.fieldSeparator) ++f;
        ++pos;
      }
      // With data "x,,rest" and field 2 the scan stops at pos 2 with f at 2; the next byte is a
      // separator, so the length is 0, yet the field exists and can be widened.
      if (f == field) {
        int32_t end = pos;
        while (end < length && image[data + end] != file.fieldSeparator) ++end;
        v.start = data + pos;
        v.length = end - pos;
        v.widenable = true;
      } else {
        v.start = data + length;
      }
    }
  }
  const int32_t offset = file.segOffset[segment];
  if (offset < v.length) {
    v.start += offset;
    v.length -= offset;
  } else {
    // An offset at or past the end of the value leaves an empty value at that end, never a
    // negative length.
    v.start += v.length;
    v.length = 0;
  }
  return v;
}

// A decimal value: false when the bytes hold no number (a byte that is no
// digit, blank or 0x00, digits after the number ended, or more than 32 bits).
bool readDecimal(const uint8_t* p, int32_t n, uint32_t& value) {
  // 64 bits wide so that the step past 32 bits is seen before it can wrap.
  uint64_t v = 0;
  bool started = false;
  bool ended = false;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b >= '0' && b <= '9') {
      if (ended) return false;
      started = true;
      v = v * 10 + static_cast<uint32_t>(b - '0');
      if (v > 0xFFFFFFFFull) return false;
    } else if (b == ' ' || b == 0x00) {
      if (started) ended = true;
    } else {
      return false;
    }
  }
  // Empty or all-blank input also arrives here, as 0, and so counts as a value to be filled.
  value = static_cast<uint32_t>(v);
  return true;
}

// An integer value of `width` bytes (1 unsigned, 2 signed, 4), little-endian;
// bytes the record does not hold count as 0.
uint32_t readInteger(const uint8_t* p, int32_t available, int32_t width) {
  uint8_t b[4] = {0, 0, 0, 0};
  for (int32_t i = 0; i < width && i < available; ++i) b[i] = p[i];
  if (width == 1) return b[0];
  if (width == 2) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(b[0] | (b[1] << 8))));
  return getLE32(b);
}

int32_t decimalDigits(uint32_t v) {
  int32_t digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}

void writeDecimal(uint8_t* p, int32_t width, uint32_t v, bool zeroFilled) {
  // The whole width is padded first, then digits overwrite it from the right: 43 in width 5 gives
  // "00043" or "   43". The caller has checked that the digits fit; surplus leading ones would be
  // dropped.
  std::memset(p, zeroFilled ? '0' : ' ', static_cast<size_t>(width));
  for (int32_t i = width - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
    if (v == 0) break;
  }
}

// Inserts `missing` zero bytes at image offset `at`, inside the data part,
// and grows the data length by as much.
void widenField(const OpenFile& file, uint8_t* image, int32_t at, int32_t missing) {
  const int32_t length = dataLengthOf(file, image);
  const int32_t end = dataStart(file) + length;
  // The ranges can overlap, hence memmove. Widening the empty field of "x,,rest" by 5 shifts
  // ",rest" right by 5 and takes the data length from 7 to 12.
  std::memmove(image + at + missing, image + at, static_cast<size_t>(end - at));
  std::memset(image + at, 0, static_cast<size_t>(missing));
  putBE16(image + kRecordKeyArea + file.keyLength, static_cast<uint16_t>(length + missing));
}

}  // namespace

bool fillAutoSequence(OpenFile& file, uint8_t* image, int32_t mode, int32_t lengthBasis) {
  if (file.autoSegment < 0) return false;
  const int32_t last = file.autoSegment < kMaxSegments ? file.autoSegment : kMaxSegments - 1;
  bool explicitNumber = false;
  // Fixed once for the record, so several segments holding 0 receive the same number. An exhausted
  // counter makes this 0.
  uint32_t next = file.duplicateCounter + 1;
  for (int32_t i = 0; i <= last; ++i) {
    const uint16_t flags = file.segFlags[i];
    if ((flags & kSegAutoSequenceMask) == 0) continue;
    // Located anew for each segment, because widening an earlier field moves the ones behind it.
    const AutoValue value = locateValue(file, image, i);
    const int32_t width = file.segLength[i];
    const bool decimal = (flags & kAutoDecimal) != 0;

    int32_t missing = 0;
    // These checks come before the value is read, so a short field that holds its own number must
    // pass them too, although it is not widened later.
    if (value.length < width) {
      if (file.segOffset[i] != 0 || file.fieldSeparator == kLengthPrefixed || !value.widenable) {
        raise(kErrLength);
      }
      missing = width - value.length;
      const int64_t grown = static_cast<int64_t>(dataLengthOf(file, image)) + missing;
      if (static_cast<int64_t>(lengthBasis) + missing > file.maxRecordLength || grown > file.maxRecordLength) {
        raise(kErrRecordSize);
      }
    }
    if (!decimal && width != 1 && width != 2 && width != 4) raise(kErrLength);

    const uint8_t* at = image + value.start;
    const int32_t held = value.length < width ? value.length : width;
    uint32_t number = 0;
    if (decimal) {
      // Text that is no number counts as the record's own value: it stays as it is and the result
      // becomes true.
      if (!readDecimal(at, held, number)) {
        explicitNumber = true;
        continue;
      }
    } else {
      number = readInteger(at, held, width);
    }
    if (number != 0) {
      if (number > file.duplicateCounter) {
        file.duplicateCounter = number;
        // Later segments of this record that hold 0 take this same number, not the one after it:
        // with the counter at 42 and a first segment of 50, they get 50.
        next = number;
        file.flags |= kFileHeaderChanged;
      }
      explicitNumber = true;
      continue;
    }

    if ((mode & kWriteReplace) != 0) raise(kErrInvalidKey);
    if (decimal) {
      // The wrapped 0 has one digit and would pass the width check below. If an earlier segment of
      // this record raised the counter to its maximum, next is that number and can still be
      // written.
      if (file.duplicateCounter == kCounterExhausted && next == 0) raise(kErrEndOfFile);
      // A counter of 99 gives 100, three digits, which a two-byte segment cannot hold.
      if (decimalDigits(next) > width) raise(kErrEndOfFile);
    } else if ((width == 1 && next > 0xFF) || (width == 2 && next > 0xFFFF) ||
               (width == 4 && file.duplicateCounter == kCounterExhausted)) {
      raise(kErrEndOfFile);
    }
    // Runs after this segment's checks, so a refused number leaves its field unwidened. The
    // inserted bytes and those already held together make up exactly the width written next.
    if (missing > 0) widenField(file, image, value.start, missing);
    uint8_t* out = image + value.start;
    if (decimal) {
      writeDecimal(out, width, next, (flags & kAutoZeroFilled) != 0);
    } else {
      for (int32_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(next >> (8 * b));
    }
  }
  return explicitNumber;
}

}  // namespace kv
