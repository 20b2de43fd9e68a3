// Shared pieces of the server's tests (the file maker of
// wire_test_support.h).
#include "platform/process.h"
#include "server/wire_test_support.h"

namespace kvstest {

std::string makeKeyedFile(const kvtest::TempDir& dir, const std::string& name, int32_t maxRecordLength) {
  const std::string path = dir.file(name);
  kvp::Process maker = kvp::startProcess(kvtest::helperProgram("kvserver_file_maker"),
                                         {path, "8", std::to_string(maxRecordLength)});
  EXPECT_NE(maker.handle, 0) << "kvserver_file_maker did not start";
  if (maker.handle != 0) {
    EXPECT_EQ(kvp::waitProcess(maker), 0) << "kvserver_file_maker " << path;
  }
  return path;
}

}  // namespace kvstest
