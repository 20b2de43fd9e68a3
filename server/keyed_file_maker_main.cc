// Test helper: creates an empty keyed file for the server's tests, which
// reach the library only through the server and so cannot create files
// themselves.
//   kvserver_file_maker PATH KEY_LENGTH MAX_RECORD_LENGTH
// PATH is in the library's (Windows) form. Exit status 0, or 1 with a
// message on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvfile32/storage/file_creator.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kvserver_file_maker PATH KEY_LENGTH MAX_RECORD_LENGTH\n");
    return 1;
  }
  kv::FileLayout layout;
  layout.blockSize = 1024;
  layout.dataBlocks = true;
  layout.keyLength = std::atoi(argv[2]);
  layout.maxRecordLength = std::atoi(argv[3]);
  const kv::LayoutResult made = kv::createKeyedFile(argv[1], layout);
  if (!made.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], made.message.c_str());
    return 1;
  }
  return 0;
}
