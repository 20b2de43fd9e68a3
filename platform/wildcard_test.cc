// File-name wildcards as a Windows directory search matches them.
#include "platform/wildcard.h"

#include <gtest/gtest.h>

namespace {

// The table covers both fallbacks after the plain match: "*.*" fails on "noext" for want of a dot,
// then its stem "*" matches; "*." drops its dot the same way, but not for "beta.dat", which has
// one.
TEST(WildcardTest, StarsQuestionMarksAndDots) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "anything.dat", true},     {"*", ".", true},                 {"*.*", "noext", true},
      {"*.*", "a.b.c", true},          {"*.dat", "ALPHA.DAT", true},     {"*.dat", "alpha.dat.bak", false},
      {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false},       {"?eta.*", "beta.dat", true},
      {"?eta.*", "eta.dat", false},    {"noext.*", "NOEXT", true},       {"*.", "noext", true},
      {"*.", "beta.dat", false},       {"data.", "DATA", true},          {"caf\xE9.*", "CAF\xC9.INI", true},
      {"x?", "x", false},              {"**a", "ba", true},              {"", "x", false},
      {"KVN.INI", "kvn.ini", true},    {"KVN.INI", "kvn.in", false},
  };
  for (const Case& c : cases) {
    // An expectation rather than an assertion, so one failing pair does not hide those after it.
    EXPECT_EQ(kvp::matchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

}  // namespace
