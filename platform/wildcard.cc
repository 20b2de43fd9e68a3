// File-name wildcards (see wildcard.h).
#include "platform/wildcard.h"

#include <vector>

#include "platform/text_case.h"

namespace kvp {
namespace {

unsigned char fold(char c) { return upperWindows1252(static_cast<unsigned char>(c)); }

// "*" and "?" over the whole name, by the usual backtracking on the last
// star (linear in practice, at worst pattern length times name length).
bool matchPlain(const std::string& pattern, const std::string& name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool matchesWildcard(const std::string& pattern, const std::string& name) {
  if (pattern.empty() || name.empty()) return false;
  if (matchPlain(pattern, name)) return true;
  bool hasDot = name.find('.') != std::string::npos;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0) {
    std::string stem = pattern.substr(0, pattern.size() - 2);
    if (!hasDot && matchPlain(stem, name)) return true;
  }
  if (pattern.back() == '.' && !hasDot) {
    std::string stem = pattern.substr(0, pattern.find_last_not_of('.') + 1);
    if (!stem.empty() && matchPlain(stem, name)) return true;
  }
  return false;
}

}  // namespace kvp
