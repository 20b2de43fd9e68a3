// Comparison of texts without regard to letter case (ASCII letters, as the
// permission entries and settings are compared).
#pragma once

#include <cstddef>
#include <string>

namespace kvs {

inline char foldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool equalsNoCase(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

inline bool equalsNoCase(const std::string& a, const std::string& b) {
  return equalsNoCase(a.data(), a.size(), b.data(), b.size());
}

}  // namespace kvs
