// Helper program for the settings tests: loads the library's constants as a
// freshly started library does and writes them, as one line, to the file
// named by its argument:
//   <16 hex digits of the state> <M1> <M2> <scramble byte> <CRC initial value>
// with the numbers in decimal. Exit status 0, or 2 when the file cannot be
// written.
#include <cstdio>

#include "kvfile32/storage/library_constants.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const kv::LibraryConstants& c = kv::libraryConstants();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  for (uint8_t b : c.cipherInitialState) std::fprintf(out, "%02x", b);
  std::fprintf(out, " %lu %lu %u %u\n", static_cast<unsigned long>(c.cipherMultiplier1),
               static_cast<unsigned long>(c.cipherMultiplier2), static_cast<unsigned>(c.scrambleByte),
               static_cast<unsigned>(c.crcInitialValue));
  return std::fclose(out) == 0 ? 0 : 2;
}
