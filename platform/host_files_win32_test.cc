// Our own settings-file reader, used on hosts without the Windows call,
// against GetPrivateProfileStringA itself on the same files and questions.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/profile_file.h"
#include "testing/temp_dir.h"

namespace {

std::string escaped(const char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\0') {
      out += "\\0";
    } else {
      out += data[i];
    }
  }
  return out;
}

TEST(ProfileFileWin32Test, OurReaderAnswersAsTheSystemDoes) {
  const std::vector<std::string> files = {
      "[A]\r\nk=v\r\n; comment=x\r\n;bare\r\nnovalue\r\nk=second\r\n [ B ] \r\n x = y = z \r\n",
      "[A\r\nk=v\r\n[C]]\r\nq=\"a\"b\"\r\n",
      "",
      "[Only]",
      "k=before\n[S]\nK2=\"\"\n[s]\nK3=3\n",
      "[S]\nK2=\n",
  };
  // (Lines with an empty key, "=value", are left out: Wine's listing of them
  // is erratic. Our reader does not list them.)
  struct Query {
    const char* section;
    const char* key;
  } queries[] = {
      {"A", "k"},  {"A", "novalue"}, {"A", "; comment"}, {"A", ";bare"}, {"B", "x"},   {"A", nullptr},
      {nullptr, nullptr}, {"C]", "q"}, {"C", "q"}, {"A", "missing"}, {"S", ""},  {"S", "K2"},
      {"S", "K3"}, {"S", nullptr},   {"Only", nullptr}, {"[A", "k"},
  };
  kvtest::TempDir dir;
  for (size_t f = 0; f < files.size(); ++f) {
    std::string host = dir.hostFile("f" + std::to_string(f) + ".ini");
    std::ofstream(host, std::ios::binary) << files[f];
    std::string path = dir.file("f" + std::to_string(f) + ".ini");
    for (const Query& q : queries) {
      for (uint32_t size : {5u, 7u, 200u}) {
        SCOPED_TRACE("file " + std::to_string(f) + " " + (q.section ? q.section : "(none)") + "/" +
                     (q.key ? q.key : "(none)") + " size " + std::to_string(size));
        std::vector<char> theirs(size + 2, '#');
        std::vector<char> ours(size + 2, '#');
        uint32_t expected = GetPrivateProfileStringA(q.section, q.key, "dflt ", theirs.data(), size, path.c_str());
        uint32_t got = kvp::profileLookup(&files[f], q.section, q.key, "dflt ", ours.data(), size);
        EXPECT_EQ(got, expected) << "theirs " << escaped(theirs.data(), expected + 2) << " ours "
                                 << escaped(ours.data(), got + 2);
        // The bytes up to the count and its zero terminator agree. (Very small
        // areas and a quoted value cut at the area's end are left out: there
        // Wine's own cuts are not those of Windows.)
        size_t compare = std::min<size_t>(size, expected + 1);
        EXPECT_EQ(std::string(ours.data(), compare), std::string(theirs.data(), compare));
      }
    }
  }
}

}  // namespace
