// Test support: sending a service control through the service manager.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/service.h"

namespace kvtest {

// Sends `control` to the service `name` until the manager takes it (at most
// 30 s): under load Wine's manager may still be busy with the previous
// control and refuse the next one for a moment. The last refusal is
// reported with its Windows error code. With `stop`, a service found no
// longer running counts as stopped (a first try delivered late).
inline ::testing::AssertionResult controlTaken(kvp::ServiceError (*control)(const std::string&),
                                               const std::string& name, bool stop = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  kvp::ServiceError error = control(name);
  while (error == kvp::ServiceError::Other && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    error = control(name);
  }
  if (error == kvp::ServiceError::None || (stop && error == kvp::ServiceError::NotRunning)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "service error " << static_cast<int>(error) << ", Windows error "
                                       << kvp::lastServiceErrorCode();
}

}  // namespace kvtest
