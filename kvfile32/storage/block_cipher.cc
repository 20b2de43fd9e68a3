// Key schedule, encipher and decipher of protected files' blocks.
#include "kvfile32/storage/block_cipher.h"

#include <cstring>
#include <new>

#include "kvfile32/error.h"

namespace kv {

namespace {

constexpr int kKeyRounds = 32;
constexpr uint64_t kRunningMask = (uint64_t{1} << 23) - 1;  // a is kept modulo 2^23

// Allocates a 256-byte table into `slot` unless it already holds one. The
// pointer is stored before anything else can fail, so freeCipher finds it.
void ensureTable(uint8_t*& slot) {
  if (slot != nullptr) return;
  slot = new (std::nothrow) uint8_t[256];
  if (slot == nullptr) raise(kErrNoMemory);
}

}  // namespace

void freeCipher(OpenFile& file) {
  delete[] file.cipherTable;
  delete[] file.cipherInverse;
  file.cipherTable = nullptr;
  file.cipherInverse = nullptr;
  file.cipherStart = -1;
}

void keySchedule(OpenFile& file, const uint8_t* key, size_t len) {
  keySchedule(file, key, len, libraryConstants());
}

void keySchedule(OpenFile& file, const uint8_t* key, size_t len, const LibraryConstants& constants) {
  // Until the tables are complete the file counts as unprotected, so a
  // failure part-way never leaves a half-built cipher in force.
  file.cipherStart = -1;
  if (key == nullptr || len == 0) {
    freeCipher(file);
    return;
  }

  uint8_t state[8];
  std::memcpy(state, constants.cipherInitialState, sizeof state);
  uint8_t keyByte = 0;
  for (int i = 0; i < kKeyRounds; ++i) {
    // The key text is used cyclically: after its last character comes its
    // first again.
    const uint8_t c = key[static_cast<size_t>(i) % len];
    keyByte ^= c;
    uint8_t& s = state[i % 8];
    switch (i % 3) {
      case 0:
        s = static_cast<uint8_t>(s ^ c);
        break;
      case 1:
        s = static_cast<uint8_t>(s + c);
        break;
      default:
        s = static_cast<uint8_t>(s - c);
        break;
    }
  }
  const int32_t start = (state[1] + state[2] + state[3]) % 8;

  ensureTable(file.cipherTable);
  ensureTable(file.cipherInverse);
  uint8_t* table = file.cipherTable;
  uint8_t* inverse = file.cipherInverse;

  for (int l = 0; l < 256; ++l) table[l] = static_cast<uint8_t>(l);
  // a < 2^23 and the multipliers < 2^32: every product fits in 64 bits.
  uint64_t a = keyByte;
  const uint64_t m1 = constants.cipherMultiplier1;
  const uint64_t m2 = constants.cipherMultiplier2;
  for (int l = 0; l < 256; ++l) {
    const size_t j = static_cast<size_t>(((a + static_cast<uint64_t>(l)) * m1) & 0xFF);
    const uint8_t held = table[l];
    table[l] = table[j];
    table[j] = held;
    a = (a * m2) & kRunningMask;
  }
  for (int l = 0; l < 256; ++l) inverse[table[l]] = static_cast<uint8_t>(l);

  std::memcpy(file.cipherState, state, sizeof state);
  file.cipherKeyByte = keyByte;
  file.cipherStart = start;
}

void encipher(const OpenFile& file, uint8_t* p, size_t n) {
  if (file.cipherStart < 0 || file.cipherTable == nullptr || p == nullptr) return;
  const uint8_t* table = file.cipherTable;
  const uint8_t keyByte = file.cipherKeyByte;
  uint8_t s[8];
  std::memcpy(s, file.cipherState, sizeof s);
  unsigned i = static_cast<unsigned>(file.cipherStart) & 7;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t t = table[p[k]];
    s[i] = static_cast<uint8_t>(s[i] ^ t);
    p[k] = static_cast<uint8_t>(s[i] ^ keyByte);
    i = (static_cast<unsigned>(s[t & 7]) + t) & 7;
  }
}

void decipher(const OpenFile& file, uint8_t* p, size_t n) {
  if (file.cipherStart < 0 || file.cipherInverse == nullptr || p == nullptr) return;
  const uint8_t* inverse = file.cipherInverse;
  const uint8_t keyByte = file.cipherKeyByte;
  uint8_t s[8];
  std::memcpy(s, file.cipherState, sizeof s);
  unsigned i = static_cast<unsigned>(file.cipherStart) & 7;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t t = static_cast<uint8_t>(p[k] ^ s[i] ^ keyByte);
    s[i] = static_cast<uint8_t>(s[i] ^ t);
    p[k] = inverse[t];
    i = (static_cast<unsigned>(s[t & 7]) + t) & 7;
  }
}

bool blockIsEnciphered(const OpenFile& file, uint8_t blockType) {
  return file.cipherStart > 0 && file.cipherTable != nullptr && file.cipherInverse != nullptr &&
         (blockType == 254 || blockType == 128);
}

bool encipherBlock(const OpenFile& file, uint8_t* block, size_t size) {
  if (block == nullptr || size <= kCipherFirstByte || !blockIsEnciphered(file, block[0])) return false;
  encipher(file, block + kCipherFirstByte, size - kCipherFirstByte);
  return true;
}

bool decipherBlock(const OpenFile& file, uint8_t* block, size_t size) {
  if (block == nullptr || size <= kCipherFirstByte || !blockIsEnciphered(file, block[0])) return false;
  decipher(file, block + kCipherFirstByte, size - kCipherFirstByte);
  return true;
}

}  // namespace kv
