// Reports of refused records, one line each, with the same cause shown only
// a few times: a load of a million records that all fail for one reason
// says so in a dozen lines and a count, not in a million.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

class MessageCap {
 public:
  // `command` prefixes every line ("load").
  MessageCap(Io& io, std::string command) : io_(io), command_(std::move(command)) {}

  // Reports "COMMAND: WHERE: CAUSE" unless this cause was shown
  // kShownPerCause times already; then it is only counted.
  void add(const std::string& where, const std::string& cause);

  // One line per cause that was not shown every time: "... N more with:
  // CAUSE".
  void summarise();

  static constexpr uint32_t kShownPerCause = 10;

 private:
  Io& io_;
  std::string command_;
  std::map<std::string, uint64_t> seen_;
};

}  // namespace kvnutil
