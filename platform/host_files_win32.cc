// Host files: first compiling form; the calls fail until implemented.
#include "platform/host_files.h"

#include <cerrno>

namespace kvp {

struct HostSearch {};

HostSearch* hostFindFirst(const std::string&, HostFindEntry&) { return nullptr; }
bool hostFindNext(HostSearch*, HostFindEntry&) { return false; }
void hostFindClose(HostSearch* search) { delete search; }
int hostStat(const std::string&, uint16_t&) {
  errno = ENOENT;
  return ENOENT;
}
std::string profileFolder() { return std::string(); }
uint32_t readProfileString(const char*, const char*, const char*, char* result, uint32_t size,
                           const std::string&) {
  if (size > 0) result[0] = '\0';
  return 0;
}

}  // namespace kvp
