// File-name wildcards as a Windows directory search matches them: "*" for
// any run of characters, "?" for one, letters without regard to case
// (Windows-1252). A pattern ending in ".*" also matches names without a dot
// ("*.*" matches every name), and one ending in "." matches a name without a
// dot that the rest matches ("*." lists the names without an extension).
#pragma once

#include <string>

namespace kvp {

bool matchesWildcard(const std::string& pattern, const std::string& name);

}  // namespace kvp
