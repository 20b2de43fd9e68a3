// POSIX programs carry no version resource.
#include "platform/file_version.h"

namespace kvp {

std::string fileVersionText(const std::string&) { return std::string(); }

}  // namespace kvp
