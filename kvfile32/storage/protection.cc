// The protection check of keyed files and the fields it reads.
#include "kvfile32/storage/protection.h"

#include <array>
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/block_cipher.h"

namespace kv {

namespace {

// Header bytes that enter the check value.
constexpr size_t kCheckInputOffset = 232;
// Four bytes from offset 232 reach up to 235. Changing either constant would make the check values
// already stored in files fail to match.
constexpr size_t kCheckInputLength = 4;

// Runs each byte value through eight shift steps, low bit first, so that the CRC can later take a
// whole byte with one lookup. 0xA001 is 0x8005 with its bits reversed, as the reflected form
// needs. For b = 1 the steps give 0xA001, 0xF001, 0xD801 and so on, ending at 0xC0C1.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[b] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// Whether a read result says the field's first two bytes are in its area.
bool holdsCheckValue(const uint8_t* field4, int32_t field4Result) {
  // A result of -2 means the field was longer than its area, so the area is full; this relies on
  // the caller's area having at least 2 bytes.
  return field4 != nullptr && (field4Result >= 2 || field4Result == -2);
}

}  // namespace

uint16_t crc16Arc(uint16_t crc, const uint8_t* p, size_t n) {
  // The low CRC byte combined with the input byte picks the table entry, while the high CRC byte
  // moves down. With n = 0 the loop does not run and p is not read.
  for (size_t k = 0; k < n; ++k) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ p[k]) & 0xFF]);
  return crc;
}

uint16_t protectionCheckValue(uint16_t initial, const uint8_t* field3, size_t n,
                              const uint8_t header[256]) {
  // The count goes in as one byte ahead of the field, so the same leading bytes under another
  // length give a different stream. A field of 4 bytes is checked as 4, its bytes, then the header
  // bytes.
  const uint8_t count = static_cast<uint8_t>(n);
  uint16_t crc = crc16Arc(initial, &count, 1);
  crc = crc16Arc(crc, field3, n);
  return crc16Arc(crc, header + kCheckInputOffset, kCheckInputLength);
}

uint16_t protectionCheckValue(const uint8_t* field3, size_t n, const uint8_t header[256]) {
  return protectionCheckValue(libraryConstants().crcInitialValue, field3, n, header);
}

void scramblePassword(const uint8_t* in, size_t n, uint8_t* out, uint8_t scrambleByte) {
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(in[k] ^ scrambleByte);
}

void scramblePassword(const uint8_t* in, size_t n, uint8_t* out) {
  scramblePassword(in, n, out, libraryConstants().scrambleByte);
}

size_t protectionByteCount(int32_t field3Result) {
  // This test must come before the one for results of 0 or less, which would otherwise turn -2
  // into 0 and make a file with an overlong field look unprotected. 10 gives 10, but 11 gives 9.
  if (field3Result == -2 || field3Result > static_cast<int32_t>(kProtectionField3Area)) {
    return kProtectionField3Area - 1;
  }
  if (field3Result <= 0) return 0;
  return static_cast<size_t>(field3Result);
}

ProtectionDecision decideProtection(const uint8_t* field3, int32_t field3Result,
                                    const uint8_t* field4, int32_t field4Result,
                                    const uint8_t header[256], const uint8_t* password,
                                    int32_t passwordLength, const LibraryConstants& constants) {
  // Starts with all members zero, so the early returns below report mode 0, no match and no cipher
  // unless set.
  ProtectionDecision d{};
  d.outcome = ProtectionOutcome::kOpen;

  const size_t n = field3 != nullptr ? protectionByteCount(field3Result) : 0;
  if (n == 0) return d;  // no field 3, or an empty one: unprotected
  d.protectedFile = true;
  d.mode = field3[0];

  const uint16_t expected = protectionCheckValue(constants.crcInitialValue, field3, n, header);
  // The check value is settled before mode and password are looked at. The order within the
  // condition matters too: getBE16 reads field4 only once it is known to hold two bytes.
  if (!holdsCheckValue(field4, field4Result) || getBE16(field4) != expected) {
    d.outcome = ProtectionOutcome::kIncorrect;
    return d;
  }

  // The caller's password counts only when it has exactly as many
  // characters as the stored one. Passwords have at most 8 characters, so a
  // stored password of 9 bytes (a 10-byte field) matches nothing.
  const size_t stored = n - 1;
  // The test for a positive length precedes the cast, which would turn a negative length into a
  // huge one. The limit on stored keeps the copy within the 8-byte buffer. A stored password of
  // length 0 is matched by nothing, since the caller's length must be positive.
  if (password != nullptr && passwordLength > 0 &&
      static_cast<size_t>(passwordLength) == stored && stored <= kMaxPasswordLength) {
    uint8_t scrambled[kMaxPasswordLength];
    scramblePassword(password, stored, scrambled, constants.scrambleByte);
    // The comparison is made in scrambled form, over the full stored length, so zero bytes inside
    // the password are compared as well.
    d.passwordMatched = std::memcmp(scrambled, field3 + 1, stored) == 0;
  }

  if (!d.passwordMatched) {
    switch (d.mode) {
      case kProtectRequired:
      case kProtectRequiredCiphered:
        d.outcome = ProtectionOutcome::kIncorrect;
        // Leaves before the cipher step, so a refused open carries no cipher key.
        return d;
      case kProtectReadOnly:
      case kProtectReadOnlyCiphered:
        d.outcome = ProtectionOutcome::kReadOnly;
        break;
      default:
        break;
    }
  }

  // Reached for a read-only open as well: the blocks are enciphered whoever reads them, so the key
  // comes from field 3 and not from the caller.
  if (d.mode == kProtectRequiredCiphered || d.mode == kProtectReadOnlyCiphered) {
    d.cipher = true;
    size_t len = 0;
    // stored is at most 9 here, so the key fits its 10-byte array. A first byte of zero, or no
    // stored password, gives length 0.
    while (len < stored && field3[1 + len] != 0) {
      d.cipherKey[len] = field3[1 + len];
      ++len;
    }
    d.cipherKeyLength = len;
  }
  return d;
}

ProtectionDecision decideProtection(const uint8_t* field3, int32_t field3Result,
                                    const uint8_t* field4, int32_t field4Result,
                                    const uint8_t header[256], const uint8_t* password,
                                    int32_t passwordLength) {
  return decideProtection(field3, field3Result, field4, field4Result, header, password,
                          passwordLength, libraryConstants());
}

void applyProtection(OpenFile& file, const ProtectionDecision& decision,
                     const LibraryConstants& constants) {
  if (decision.outcome == ProtectionOutcome::kIncorrect) return;
  // Adds the bit and keeps the flags already set on the file.
  if (decision.outcome == ProtectionOutcome::kReadOnly) file.flags |= kFileReadOnly;
  if (decision.cipher) keySchedule(file, decision.cipherKey, decision.cipherKeyLength, constants);
}

void applyProtection(OpenFile& file, const ProtectionDecision& decision) {
  applyProtection(file, decision, libraryConstants());
}

bool makeProtectionFields(uint8_t mode, const uint8_t* password, size_t passwordLength,
                          const uint8_t header[256], uint8_t field3[1 + kMaxPasswordLength],
                          size_t* field3Length, uint8_t field4[2],
                          const LibraryConstants& constants) {
  // The three refusals come before the first write, so the output arguments keep their old
  // contents when the result is false.
  if (passwordLength > kMaxPasswordLength) return false;
  if (passwordLength > 0 && password == nullptr) return false;
  if (passwordLength == 0 && (mode == kProtectRequired || mode == kProtectRequiredCiphered)) {
    return false;
  }
  field3[0] = mode;
  scramblePassword(password, passwordLength, field3 + 1, constants.scrambleByte);
  const size_t n = 1 + passwordLength;
  *field3Length = n;
  // Must follow the filling of field3, since the check value covers the mode and the scrambled
  // password, not the plain one.
  putBE16(field4, protectionCheckValue(constants.crcInitialValue, field3, n, header));
  return true;
}

bool makeProtectionFields(uint8_t mode, const uint8_t* password, size_t passwordLength,
                          const uint8_t header[256], uint8_t field3[1 + kMaxPasswordLength],
                          size_t* field3Length, uint8_t field4[2]) {
  return makeProtectionFields(mode, password, passwordLength, header, field3, field3Length, field4,
                              libraryConstants());
}

}  // namespace kv
