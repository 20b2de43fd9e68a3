/*
 * Checks the compressor and the expander against hand-worked token streams, then against each
 * other on generated data. The helpers compress and expand build the length word in front of the
 * input, call the function under test and compare the length word it wrote with its result, so the
 * test cases deal only in plain data and stored bytes. Malformed streams are expected to return
 * -2, while output beyond the maximum is expected to raise, which raisedBy turns into a number.
 */
#include "kvfile32/keys/record_compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// Compresses `data` and returns the stored bytes (without the length word),
// checking that the word matches.
Bytes compress(const Bytes& data) {
  Bytes in(2 + data.size());
  putBE16(in.data(), static_cast<uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), in.begin() + 2);
  // Three bytes more than the data is the smallest capacity compressRecord accepts: the length
  // word, the marker and the data unchanged.
  Bytes out(data.size() + 3, 0xAA);
  const int32_t n = compressRecord(out.data(), static_cast<int32_t>(out.size()), in.data());
  EXPECT_EQ(getBE16(out.data()), n);
  return Bytes(out.begin() + 2, out.begin() + 2 + n);
}

// Decompresses `stored` with the output maximum `max`; returns the result
// and the data. The output buffer carries guard bytes behind its maximum.
struct Expanded {
  int32_t result;
  Bytes data;
  bool guardIntact;
};
Expanded expand(const Bytes& stored, int32_t max) {
  Bytes in(2 + stored.size());
  putBE16(in.data(), static_cast<uint16_t>(stored.size()));
  std::copy(stored.begin(), stored.end(), in.begin() + 2);
  Bytes out(2 + static_cast<size_t>(max) + 16, 0xAA);
  Expanded e{decompressRecord(out.data(), max, in.data(), static_cast<int32_t>(stored.size())), {}, true};
  if (e.result >= 0) {
    EXPECT_EQ(getBE16(out.data()), e.result);
    e.data.assign(out.begin() + 2, out.begin() + 2 + e.result);
  }
  for (size_t i = 2 + static_cast<size_t>(max); i < out.size(); ++i) e.guardIntact &= out[i] == 0xAA;
  return e;
}

// Gives the number of the error raised, or 0 when none was; a refusal by -2 raises nothing and so
// also gives 0.
int32_t raisedBy(const Bytes& stored, int32_t max) {
  try {
    expand(stored, max);
  } catch (const KvError& e) {
    return e.number;
  }
  return 0;
}

// Serves both directions: the compress test goes from data to stored, the decompress test from
// stored to data. Neither side includes the length word.
struct CompressCase {
  const char* name;
  Bytes data;
  Bytes stored;
};

TEST(RecordCompression, CompressExamples) {
  Bytes mixed = {0x41, 0x42};
  Bytes run = repeat(10, 0x43);
  mixed.insert(mixed.end(), run.begin(), run.end());
  mixed.push_back(0x44);
  mixed.push_back(0x45);
  mixed.push_back(0x46);
  mixed.push_back(0x47);
  // Counts are worked out from the token bases. 200 zeros are 111 + 89, so the count byte is 0x59;
  // 300 blanks are 111 + 111 + 78, and 0x80 + 78 is 0xCE. The three different bytes would need six
  // token bytes, which is more than three, so they take the marker form.
  const CompressCase cases[] = {
      {"200 zeros", repeat(200, 0x00), {0xF0, 0x59}},
      {"five A", repeat(5, 0x41), {0x85, 0x41}},
      {"300 blanks", repeat(300, 0x20), {0xEF, 0x20, 0xEF, 0x20, 0xCE, 0x20}},
      {"three different bytes: stored form", {0x41, 0x42, 0x43}, {0xF1, 0x41, 0x42, 0x43}},
      {"111 blanks in one token", repeat(111, 0x20), {0xEF, 0x20}},
      {"222 blanks: two full tokens, no rest", repeat(222, 0x20), {0xEF, 0x20, 0xEF, 0x20}},
      {"112 zeros", repeat(112, 0x00), {0xF0, 0x01}},
      {"366 zeros in one token", repeat(366, 0x00), {0xF0, 0xFF}},
      {"300 zeros", repeat(300, 0x00), {0xF0, 0xBD}},
      {"368 zeros: rest of 2 as a repeat", repeat(368, 0x00), {0xF0, 0xFF, 0x82, 0x00}},
      {"literal, run, literal ends with its last two bytes apart", mixed,
       {0x02, 0x41, 0x42, 0x8A, 0x43, 0x02, 0x44, 0x45, 0x01, 0x46, 0x01, 0x47}},
      {"empty", {}, {}},
  };
  for (const CompressCase& c : cases) {
    EXPECT_EQ(compress(c.data), c.stored) << c.name;
  }
}

TEST(RecordCompression, ZeroRunsLongerThanOneToken) {
  // 111 + 255 per 0xF0 token: 800 = 366 + 366 + 68 (a repeat token for the rest).
  EXPECT_EQ(compress(repeat(800, 0x00)), (Bytes{0xF0, 0xFF, 0xF0, 0xFF, 0xC4, 0x00}));
  // 600 = 366 + 234: the second 0xF0 covers 111 + 123.
  EXPECT_EQ(compress(repeat(600, 0x00)), (Bytes{0xF0, 0xFF, 0xF0, 0x7B}));
}

TEST(RecordCompression, LiteralsStopAt127Bytes) {
  Bytes data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<uint8_t>(i));
  data.insert(data.end(), 150, 0x00);  // a run, so the tokens come out shorter than the data
  const Bytes stored = compress(data);
  // Stops the test before stored[128] is read if the stream is too short. That index is the second
  // literal's token, behind the first token and its 127 bytes.
  ASSERT_GE(stored.size(), 129u);
  EXPECT_EQ(stored[0], 127);
  EXPECT_EQ(stored[128], 200 - 127);
}

// Includes streams the compressor never writes but the expander must accept: F0 00, as a run of
// 111 zeros is written EF 00, and a repeat of zero copies, whose value byte is skipped without
// output.
TEST(RecordCompression, DecompressExamples) {
  const CompressCase cases[] = {
      {"F0 00: 111 zeros", repeat(111, 0x00), {0xF0, 0x00}},
      {"83 41: three A", repeat(3, 0x41), {0x83, 0x41}},
      {"literal of two", {0x41, 0x42}, {0x02, 0x41, 0x42}},
      {"stored form", {0x41, 0x42, 0x43}, {0xF1, 0x41, 0x42, 0x43}},
      {"repeat of zero copies", {0x41}, {0x80, 0x55, 0x01, 0x41}},
      {"empty", {}, {}},
  };
  for (const CompressCase& c : cases) {
    const Expanded e = expand(c.stored, 1000);
    EXPECT_EQ(e.result, static_cast<int32_t>(c.data.size())) << c.name;
    EXPECT_EQ(e.data, c.data) << c.name;
  }
}

TEST(RecordCompression, BadInputIsRefusedWithinTheBuffers) {
  struct BadCase {
    const char* name;
    Bytes stored;
    int32_t max;
  };
  // -2: the caller raises 30.
  const BadCase refused[] = {
      {"token F3", {0xF3}, 100},
      {"token FF after a literal", {0x01, 0x41, 0xFF, 0x00}, 100},
      {"literal longer than the input", {0x05, 0x41, 0x42}, 100},
      {"repeat without its byte", {0x01, 0x41, 0x85}, 100},
      {"zero run without its count", {0xF0}, 400},
  };
  for (const BadCase& c : refused) {
    const Expanded e = expand(c.stored, c.max);
    EXPECT_EQ(e.result, -2) << c.name;
    EXPECT_TRUE(e.guardIntact) << c.name;
  }
  // Output beyond the maximum: error 30, nothing written past it.
  const BadCase overrun[] = {
      {"zero run beyond the maximum", {0xF0, 0xFF}, 365},
      {"repeat beyond the maximum", {0x81, 0x41, 0xEF, 0x42}, 100},
      {"literal beyond the maximum", {0x03, 0x41, 0x42, 0x43}, 2},
      {"stored form beyond the maximum", {0xF1, 0x41, 0x42, 0x43}, 2},
  };
  for (const BadCase& c : overrun) {
    EXPECT_EQ(raisedBy(c.stored, c.max), kErrDecompression) << c.name;
  }
  // Exactly the maximum is fine.
  EXPECT_EQ(expand({0xF0, 0xFF}, 366).result, 366);
}

// Whatever the data, decompressing what compression stored gives it back,
// and the stored form is at most one byte longer.
TEST(RecordCompression, RoundTripOverRandomData) {
  // The fixed seed makes every run of the test use the same data, so a reported round can be
  // repeated. Runs of up to 400 bytes pass both the 111 and the 366 limit of a single token, and a
  // length of 0 is possible.
  std::mt19937 rng(1234);
  for (int round = 0; round < 500; ++round) {
    const size_t length = rng() % 1200;
    Bytes data;
    while (data.size() < length) {
      const uint8_t b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
      size_t run = rng() % 3 == 0 ? 1 + rng() % 400 : 1;
      if (run > length - data.size()) run = length - data.size();
      data.insert(data.end(), run, b);
    }
    const Bytes stored = compress(data);
    ASSERT_LE(stored.size(), data.size() + 1);
    // The maximum is exactly the original size, so an expansion even one byte too long raises
    // instead of passing.
    const Expanded e = expand(stored, static_cast<int32_t>(data.size()));
    ASSERT_EQ(e.data, data) << "round " << round;
  }
}

// Three data bytes need 2 + 1 + 3 = 6 bytes of output, so 5 is one too few. The untouched 0xAA
// fill at the end shows that the capacity is checked before the first write.
TEST(RecordCompression, CompressRefusesASmallOutput) {
  Bytes in = {0x00, 0x03, 0x41, 0x42, 0x43};
  Bytes out(5, 0xAA);
  try {
    compressRecord(out.data(), 5, in.data());
    FAIL() << "no error";
  } catch (const KvError& e) {
    EXPECT_EQ(e.number, kErrRecordSize);
  }
  EXPECT_EQ(out, Bytes(5, 0xAA));
}

}  // namespace
}  // namespace kv
