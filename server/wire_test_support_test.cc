// Shared pieces of the server's tests (the file builder of
// wire_test_support.h).
#include "kvfile32/storage/file_creator.h"
#include "server/wire_test_support.h"

namespace kvstest {

std::string makeKeyedFile(const kvtest::TempDir& dir, const std::string& name, int32_t maxRecordLength) {
  kv::FileLayout layout;
  layout.blockSize = 1024;
  layout.dataBlocks = true;
  layout.keyLength = 8;
  layout.maxRecordLength = maxRecordLength;
  const std::string path = dir.file(name);
  const kv::LayoutResult made = kv::createKeyedFile(path, layout);
  EXPECT_TRUE(made.ok()) << made.message;
  return path;
}

}  // namespace kvstest
