// SCOPED_TRACE for the Windows test programs.
//
// Built with MinGW, GoogleTest keeps SCOPED_TRACE's traces in a per-thread
// value, and every thread that gets one also gets a watcher thread; under
// Wine a process that ends while such a thread waits has been seen to crash
// after every test passed. This SCOPED_TRACE keeps no per-thread value:
// when a failure happened inside its scope, it prints its trace as the
// scope ends, after the failure's own lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvtest {

class PlainScopedTrace {
 public:
  PlainScopedTrace(const char* file, int line, const std::string& message)
      : file_(file), line_(line), message_(message), failedBefore_(::testing::Test::HasFailure()) {}
  ~PlainScopedTrace() {
    if (!failedBefore_ && ::testing::Test::HasFailure()) {
      std::printf("%s:%d: Trace: %s\n", file_, line_, message_.c_str());
      std::fflush(stdout);
    }
  }
  PlainScopedTrace(const PlainScopedTrace&) = delete;
  PlainScopedTrace& operator=(const PlainScopedTrace&) = delete;

 private:
  const char* file_;
  int line_;
  std::string message_;
  bool failedBefore_;
};

}  // namespace kvtest

#undef SCOPED_TRACE
#define SCOPED_TRACE(message)                                             \
  const ::kvtest::PlainScopedTrace GTEST_CONCAT_TOKEN_(kv_trace_, __LINE__)( \
      __FILE__, __LINE__, (::testing::Message() << (message)).GetString())
