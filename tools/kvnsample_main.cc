// kvnsample: creates a small sample keyed file and prints its description.
//
//   kvnsample FILE
//
// The sample is a customer file with data blocks: a 10-byte customer number
// as its primary key, a case-folded name (field 1) as a unique alternate key
// and a descending balance (field 3) with the customer number as a third
// key, and a dictionary that names the fields.

#include <cstdio>
#include <string>

#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_description.h"
#include "kvfile32/storage/file_layout.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

kv::FileLayout sampleLayout() {
  kv::FileLayout layout;
  layout.blockSize = 4096;
  layout.dataBlocks = true;
  layout.keyLength = 10;
  layout.maxRecordLength = 200;
  layout.fillPercent = 80;
  kv::KeyLayout number;
  number.segments.push_back({255, 0, 10, false, 0, 0});
  kv::KeyLayout name;
  name.unique = true;
  name.segments.push_back({1, 0, 30, false, 0x0002 | 0x0008, 0});  // upper-case, accents folded
  kv::KeyLayout balance;
  balance.segments.push_back({3, 0, 12, true, 0, 0});
  balance.segments.push_back({255, 0, 10, false, 0, 0});
  layout.keys = {number, name, balance};
  layout.dictionary = {{"CUSTOMER", "NUMBER", "NAME", "CITY", "BALANCE"}};
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvnsample FILE\n");
    return 2;
  }
  const std::string path = kvp::fromHostPath(argv[1]);
  if (kvp::fileExists(path) && !kvp::removeFile(path)) {
    std::fprintf(stderr, "kvnsample: cannot replace %s\n", argv[1]);
    return 1;
  }
  kv::LayoutResult created = kv::createKeyedFile(path, sampleLayout());
  if (!created.ok()) {
    std::fprintf(stderr, "kvnsample: %s: error %d: %s\n", argv[1], created.error, created.message.c_str());
    return 1;
  }
  std::string description;
  if (int32_t error = kv::describeFile(path, description)) {
    std::fprintf(stderr, "kvnsample: %s: error %d while describing it\n", argv[1], error);
    return 1;
  }
  std::printf("Created %s\n\n%s", argv[1], description.c_str());
  return 0;
}
