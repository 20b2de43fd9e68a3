// A second process for the registry tests: it writes COUNT number values
// named PREFIX0, PREFIX1, ... into KEY, one change at a time, so that a test
// can change the same key from two processes at once.
//
//   registry_writer KEY PREFIX COUNT
//
// Exit status 0 when every write succeeded, 1 when one failed (the reason
// goes to standard error), 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int count = std::atoi(argv[3]);
  if (count <= 0) return 2;
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(argv[2]) + std::to_string(i);
    if (kvp::regWriteDword(argv[1], name, static_cast<uint32_t>(i)) != kvp::RegError::None) {
      std::fprintf(stderr, "registry_writer: %s\n", kvp::registryFailureMessage().c_str());
      return 1;
    }
  }
  return 0;
}
