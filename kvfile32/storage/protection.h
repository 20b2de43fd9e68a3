// Access protection of keyed files: the check value, the password scramble
// and the decision of the protection check at open.
//
// A protected file carries a dictionary entry named "EXT". Its field 3 holds
// the protection mode in byte 0 and the password after it, each character
// combined by exclusive or with the library's scramble byte; its field 4
// holds a 16-bit check value, high byte first, that ties field 3 to header
// bytes 232..235, so that neither can be edited alone. Modes:
//
//   0  the password is required to open the file
//   1  without the password the file opens read-only
//   2  as 0, and the file's key and data blocks are enciphered
//   3  as 1, and the file's key and data blocks are enciphered
//   other values: no restriction
//
// The cipher key text of modes 2 and 3 is the stored (scrambled) password up
// to its first zero byte, so the cipher does not depend on whether the
// caller knew the password.
//
// The open path reads the fields from the dictionary and passes them here;
// these functions only compute, except applyProtection, which changes the
// OpenFile being opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfile32/storage/library_constants.h"
#include "open_file.h"

namespace kv {

// Field 3 is read into an area of this many bytes; a longer field counts 9.
constexpr size_t kProtectionField3Area = 10;
// Passwords have at most this many characters.
constexpr size_t kMaxPasswordLength = 8;

enum ProtectionMode : uint8_t {
  kProtectRequired = 0,
  kProtectReadOnly = 1,
  kProtectRequiredCiphered = 2,
  kProtectReadOnlyCiphered = 3,
};

// CRC-16/ARC (polynomial 0x8005 reflected, no final exclusive or), continued
// from `crc` over `n` bytes; `p` may be null when `n` is 0. With crc 0 over
// "123456789" the result is 0xBB3D.
uint16_t crc16Arc(uint16_t crc, const uint8_t* p, size_t n);

// The check value of field 3: the CRC from `initial` over the byte `n`
// followed by the `n` counted bytes of field 3, then continued over header
// bytes 232..235. `n` is at most 255; `field3` holds n bytes.
uint16_t protectionCheckValue(uint16_t initial, const uint8_t* field3, size_t n,
                              const uint8_t header[256]);
// The same from the library's CRC initial value.
uint16_t protectionCheckValue(const uint8_t* field3, size_t n, const uint8_t header[256]);

// out[k] = in[k] XOR scrambleByte for k < n (in and out may be the same).
void scramblePassword(const uint8_t* in, size_t n, uint8_t* out, uint8_t scrambleByte);
// The same with the library's scramble byte.
void scramblePassword(const uint8_t* in, size_t n, uint8_t* out);

// The number of field-3 bytes that take part in the check, from the result
// of reading field 3 into its 10-byte area: the field's length when it fits
// (0 when it was not found or is empty); 9 when the field is longer than the
// area (result -2, or any length above 10).
size_t protectionByteCount(int32_t field3Result);

enum class ProtectionOutcome {
  kOpen,       // open with the access asked for
  kReadOnly,   // open, marked read-only
  kIncorrect,  // refuse the open: error 31
};

struct ProtectionDecision {
  ProtectionOutcome outcome;
  bool protectedFile;    // the file has a non-empty field 3
  uint8_t mode;          // byte 0 of field 3 (0 when unprotected)
  bool passwordMatched;  // the caller's password equals the stored one
  bool cipher;           // set up the block cipher from cipherKey
  uint8_t cipherKey[kProtectionField3Area];
  size_t cipherKeyLength;  // 0..9; 0 with cipher set means no cipher in effect
};

// The protection check.
//   field3, field3Result: the area that field 3 was read into (at least
//     min(result, 10) bytes, 10 when the result is -2) and the read's result
//     (the field length, -2 when longer than the area, -1 when not found).
//   field4, field4Result: the same for field 4; it counts only when it holds
//     at least 2 bytes (result >= 2, or -2 from an area of 2 bytes or more).
//   header: the file's 256-byte header.
//   password, passwordLength: the caller's password; null or a length of 0
//     or less means none. A password of more than 8 characters never matches.
// A check value that differs from field 4 is kIncorrect whatever the mode and
// the password.
ProtectionDecision decideProtection(const uint8_t* field3, int32_t field3Result,
                                    const uint8_t* field4, int32_t field4Result,
                                    const uint8_t header[256], const uint8_t* password,
                                    int32_t passwordLength, const LibraryConstants& constants);
ProtectionDecision decideProtection(const uint8_t* field3, int32_t field3Result,
                                    const uint8_t* field4, int32_t field4Result,
                                    const uint8_t header[256], const uint8_t* password,
                                    int32_t passwordLength);

// Carries out a decision that is not kIncorrect on the file being opened:
// sets flags bit 0x0200 for kReadOnly and runs the key schedule when the
// decision asks for the cipher. Raises error 8 when the cipher tables cannot
// be allocated. A kIncorrect decision changes nothing; the caller closes the
// file and fails the open with error 31.
void applyProtection(OpenFile& file, const ProtectionDecision& decision,
                     const LibraryConstants& constants);
void applyProtection(OpenFile& file, const ProtectionDecision& decision);

// Builds fields 3 and 4 of the "EXT" entry for a new protected file (for the
// file creator): field3 receives the mode and the scrambled password
// (1 + passwordLength bytes, stored in *field3Length), field4 the check value
// high byte first, computed over `header` as it will be written (bytes
// 232..235 must hold their final values). False, with nothing written, for a
// password of more than 8 characters, or an empty one in mode 0 or 2 (such a
// file could never be opened).
bool makeProtectionFields(uint8_t mode, const uint8_t* password, size_t passwordLength,
                          const uint8_t header[256], uint8_t field3[1 + kMaxPasswordLength],
                          size_t* field3Length, uint8_t field4[2],
                          const LibraryConstants& constants);
bool makeProtectionFields(uint8_t mode, const uint8_t* password, size_t passwordLength,
                          const uint8_t header[256], uint8_t field3[1 + kMaxPasswordLength],
                          size_t* field3Length, uint8_t field4[2]);

}  // namespace kv
