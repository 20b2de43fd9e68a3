// The tests' views runtime (testing/views_runtime/), reached from a test:
// where it lies, its test entry points, and a fixture with an environment
// whose runtime folder names it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/views/runtime_binding.h"
#include "platform/dynlib.h"
#include "platform/path.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

// The folder (library form) of a runtime build beside the test programs:
// "views_runtime", or "views_incomplete" for the one without KvnUnInitialize.
inline std::string runtimeFolder(const char* folder) {
  return kvp::fromHostPath(kvp::executableDirectory()) + "\\" + folder;
}

struct TestRuntime {
  int32_t (*load)(const char*) = nullptr;
  const char* (*log)() = nullptr;
  void (*fault)(const char*, const char*) = nullptr;
  int32_t (*initializations)() = nullptr;
};

// The test entry points of the runtime, loaded once (it stays loaded, as
// the library's binding does, and is the same module).
inline const TestRuntime& testRuntime() {
  static TestRuntime runtime = [] {
    TestRuntime r;
    const std::string host = kvp::toHostPath(runtimeFolder("views_runtime") + "\\" + kv::runtimeFileName());
    kvp::DynLib lib = kvp::loadLibrary(host);
    r.load = reinterpret_cast<int32_t (*)(const char*)>(kvp::findSymbol(lib, "KvnTestLoad"));
    r.log = reinterpret_cast<const char* (*)()>(kvp::findSymbol(lib, "KvnTestLog"));
    r.fault = reinterpret_cast<void (*)(const char*, const char*)>(kvp::findSymbol(lib, "KvnTestFault"));
    r.initializations = reinterpret_cast<int32_t (*)()>(kvp::findSymbol(lib, "KvnTestInitializations"));
    return r;
  }();
  return runtime;
}

inline void testRuntimeFault(const char* name, const char* kind) { testRuntime().fault(name, kind); }

class ViewsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testRuntime().load, nullptr) << "the tests' views runtime was not found";
    env_ = KVK_AllocEnv();
    ASSERT_GT(env_, 0);
    runtimeDir_ = runtimeFolder("views_runtime");
    ASSERT_EQ(KVSetEnvMode(env_, 8, reinterpret_cast<intptr_t>(runtimeDir_.c_str())), 0);
  }
  void TearDown() override { KVK_DeAllocEnv(env_); }

  // Defines the engine (the lines of a definition file); clears its log.
  void define(const std::string& lines) {
    const std::string path = dir_.hostFile("views.txt");
    std::ofstream(path, std::ios::binary) << lines;
    ASSERT_EQ(testRuntime().load(path.c_str()), 1);
  }

  // The commands the runtime received since it was defined.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::istringstream in(testRuntime().log());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  void setMode(int32_t selector, const std::string& text) {
    ASSERT_EQ(KVSetEnvMode(env_, selector, reinterpret_cast<intptr_t>(text.c_str())), 0);
  }

  int32_t open(const std::string& name) { return KVK_OpenExt(env_, name.c_str(), nullptr, 0, 0); }

  static std::string read(int32_t handle, int32_t flags, int32_t* result = nullptr) {
    char buffer[9000];
    const int32_t r = KVK_ExtRead(handle, buffer, sizeof buffer, flags, 0);
    if (result != nullptr) *result = r;
    return r >= 0 ? std::string(buffer, static_cast<size_t>(r)) : std::string();
  }

  TempDir dir_;
  int32_t env_ = 0;
  std::string runtimeDir_;
};

}  // namespace kvtest
