// The settings reach the constants of a freshly loaded library. On POSIX
// hosts the settings come from the environment and from the file that
// KVFILE32_SETTINGS names; a helper process loads them, since a process
// reads its settings only once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kvfile32/storage/library_constants.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

std::string probe(const kvtest::TempDir& dir) {
  const std::string out = dir.hostFile("constants.txt");
  std::remove(out.c_str());
  kvp::Process p = kvp::startProcess(kvtest::helperProgram("library_constants_probe"), {out});
  EXPECT_NE(p.handle, 0);
  EXPECT_EQ(kvp::waitProcess(p), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string describe(const LibraryConstants& c) {
  char line[96];
  int used = 0;
  for (uint8_t b : c.cipherInitialState) used += std::snprintf(line + used, sizeof line - used, "%02x", b);
  std::snprintf(line + used, sizeof line - used, " %lu %lu %u %u\n",
                static_cast<unsigned long>(c.cipherMultiplier1),
                static_cast<unsigned long>(c.cipherMultiplier2), static_cast<unsigned>(c.scrambleByte),
                static_cast<unsigned>(c.crcInitialValue));
  return line;
}

// Sets an environment variable for its scope, so a failing check cannot
// leave it behind for later tests.
struct ScopedVariable {
  std::string name;
  ScopedVariable(const std::string& n, const std::string& value) : name(n) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() { unsetenv(name.c_str()); }
};

TEST(LibraryConstantsSettings, FreshLibraryReadsEnvironmentAndSettingsFile) {
  kvtest::TempDir dir;
  const std::string settings = dir.hostFile("kvfile32.ini");
  {
    std::ofstream f(settings);
    f << "# protection constants of this site\n"
      << "CipherInitialState = 0102030405060708\n"
      << "CipherMultiplier1=0x9D\n"
      << "ScrambleByte=300\n";  // malformed: the default stays
  }
  LibraryConstants expected = defaultLibraryConstants();
  const uint8_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) expected.cipherInitialState[i] = state[i];
  expected.cipherMultiplier1 = 0x9D;
  expected.crcInitialValue = 0x1234;
  {
    ScopedVariable file("KVFILE32_SETTINGS", settings);
    ScopedVariable crc("KVFILE32_CrcInitialValue", "0x1234");
    EXPECT_EQ(probe(dir), describe(expected));
  }
  EXPECT_EQ(probe(dir), describe(defaultLibraryConstants()));
}

}  // namespace
}  // namespace kv
