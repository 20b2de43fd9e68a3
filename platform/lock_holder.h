// Test support: driving the lock_holder helper program (lock_holder_main.cc)
// from a test, so that a file can be opened or locked by a real second
// process.
#pragma once

#include <string>
#include <vector>

#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace kvtest {

// One run of lock_holder that holds something until released. The status is
// "1" when the helper got what it was asked for.
class LockHolder : public PeerProcess {
 public:
  // `args` follow the command and the file; the ready and release markers
  // are added in `dir`.
  LockHolder(const TempDir& dir, const std::string& command, const std::string& file,
             const std::vector<std::string>& args)
      : PeerProcess(dir, "lock_holder", withCommand(command, file, args)) {}

 private:
  static std::vector<std::string> withCommand(const std::string& command, const std::string& file,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> all = {command, file};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

}  // namespace kvtest
