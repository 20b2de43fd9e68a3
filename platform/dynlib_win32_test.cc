// Dynamic libraries on Windows, tried on the system's kernel32.dll.
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace {

// Takes a system library through load, lookup, call and unload, then checks that bad paths and
// handles are refused. The function found is really called, and its answer is compared with
// currentProcessId, which shows that the address is the right one.
TEST(DynLibTest, LoadsFindsAndUnloads) {
  std::string error;
  kvp::DynLib lib = kvp::loadLibrary("kernel32.dll", &error);
  ASSERT_NE(lib.handle, 0) << error;
  using ProcessIdFunction = unsigned long(__stdcall*)();
  auto processId = reinterpret_cast<ProcessIdFunction>(kvp::findSymbol(lib, "GetCurrentProcessId"));
  ASSERT_NE(processId, nullptr);
  EXPECT_EQ(static_cast<int64_t>(processId()), kvp::currentProcessId());
  EXPECT_EQ(kvp::findSymbol(lib, "NoSuchFunctionHere"), nullptr);
  EXPECT_EQ(kvp::findSymbol(lib, nullptr), nullptr);

  // Unloading clears only the handle in lib; this copy still carries the old number.
  kvp::DynLib copy = lib;
  kvp::unloadLibrary(lib);
  EXPECT_EQ(lib.handle, 0);
  kvp::unloadLibrary(lib);  // a second unload does nothing
  EXPECT_EQ(kvp::findSymbol(copy, "GetCurrentProcessId"), nullptr);  // a stale handle finds nothing
  kvp::unloadLibrary(copy);
}

TEST(DynLibTest, FailuresAreReported) {
  std::string error;
  kvp::DynLib missing = kvp::loadLibrary("no_such_library_here.dll", &error);
  EXPECT_EQ(missing.handle, 0);
  // 126 is ERROR_MOD_NOT_FOUND, so the loader's own code must have outlived the restoring of the
  // error mode.
  EXPECT_NE(error.find("126"), std::string::npos) << error;
  EXPECT_EQ(kvp::loadLibrary("").handle, 0);
  kvp::DynLib madeUp{12345};
  EXPECT_EQ(kvp::findSymbol(madeUp, "GetCurrentProcessId"), nullptr);
  kvp::unloadLibrary(madeUp);
}

}  // namespace
