// A tiny service for the service tests: it runs as the service NAME under
// the service manager (the Windows service control manager, or the POSIX
// dispatcher with signals as controls), reports itself running, and answers
// stop, pause, continue and interrogate as the server does.
//
//   service_probe NAME
//
// The exit status is the dispatcher's result (0 after a stop). A probe that
// gets no stop ends by itself after two minutes, so that a failed test never
// leaves it running.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/service.h"

namespace {

std::string serviceName;
kvp::ServiceStatus status;

void handler(uint32_t control) {
  switch (control) {
    case kvp::kServiceControlStop:
      status.state = kvp::ServiceState::Stopped;
      break;
    case kvp::kServiceControlPause:
      status.state = kvp::ServiceState::Paused;
      break;
    case kvp::kServiceControlContinue:
      status.state = kvp::ServiceState::Running;
      break;
    default:
      break;
  }
  kvp::reportServiceStatus(status);
}

void serviceMain(const std::vector<std::string>&) {
  if (!kvp::registerServiceControlHandler(serviceName, handler)) return;
  status.state = kvp::ServiceState::Running;
  kvp::reportServiceStatus(status);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    status.state = kvp::ServiceState::Stopped;
    kvp::reportServiceStatus(status);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(3);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  serviceName = argv[1];
  return static_cast<int>(kvp::runServiceDispatcher(serviceName, serviceMain));
}
