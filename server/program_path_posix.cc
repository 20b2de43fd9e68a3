/*
 * Takes the program's path from the /proc/self/exe link, or a bare name when that fails, and joins
 * the arguments with single blanks, without quotes.
 */
#include <unistd.h>

#include <vector>

#include "server/startup.h"

namespace kvsrv {

std::string programPath() {
  std::vector<char> buffer(4096);
  // readlink adds no closing zero, so the returned length delimits the path.
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "kvnsrv32";
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string programCommandLine(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return commandLine;
}

}  // namespace kvsrv
