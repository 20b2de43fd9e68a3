// A second process for the indexed-file write tests: appends records to an
// indexed file as fast as it can, each time naming the record number that
// the file's header gave as its count just before, so that two of them run
// against the same file race for every number.
//
//   indexed_append FILE COUNT TAG OUTPUT
//       makes COUNT writes of a record that starts with TAG; writes to
//       OUTPUT the highest record number it appended, in decimal ("-1" for
//       none), and ends with status 0; 2 for bad arguments or a file that
//       does not open, 3 for a write that failed otherwise than by a lost
//       race.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvfile32.h"
#include "platform/file.h"

namespace {

uint32_t countOnDisk(kvp::FileDesc fd) {
  uint8_t header[18] = {};
  if (kvp::readAt(fd, 0, header, sizeof header) != static_cast<int64_t>(sizeof header)) return 0;
  return (static_cast<uint32_t>(header[14]) << 24) | (static_cast<uint32_t>(header[15]) << 16) |
         (static_cast<uint32_t>(header[16]) << 8) | header[17];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int count = std::atoi(argv[2]);
  const std::string tag = argv[3];
  const int32_t handle = KVK_open(argv[1]);
  if (handle <= 0) return 2;
  kvp::OpenResult peek = kvp::openFile(argv[1], kvp::Access::Read, kvp::Share::DenyNone);
  if (peek.fd == 0) return 2;
  long highest = -1;
  for (int i = 0; i < count; ++i) {
    const uint32_t n = countOnDisk(peek.fd);
    char key[16];
    std::snprintf(key, sizeof key, "%08u", static_cast<unsigned>(n));
    char record[16] = {};
    std::snprintf(record, sizeof record, "%s%u", tag.c_str(), static_cast<unsigned>(i));
    if (KVK_write(handle, record, sizeof record, key, 8) == 0) {
      if (static_cast<long>(n) > highest) highest = static_cast<long>(n);
    } else if (KVK_geterrno() != 4) {
      return 3;
    }
  }
  kvp::closeFile(peek.fd);
  KVK_close(handle);
  const std::string text = std::to_string(highest);
  kvp::OpenResult out = kvp::createFileExclusive(argv[4], kvp::Share::DenyNone);
  if (out.fd == 0) return 2;
  kvp::writeAt(out.fd, 0, text.data(), static_cast<uint32_t>(text.size()));
  kvp::closeFile(out.fd);
  return 0;
}
