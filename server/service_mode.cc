// The service mode: the service manager's dispatcher on the main thread,
// serviceMain on the thread the manager gives it, the control handler on the
// main thread again. Errors go only to the debugger output.
#include <mutex>

#include "platform/service.h"
#include "server/debug_string.h"
#include "server/startup.h"

namespace kvsrv {
namespace {

// The command line copy searched for a port switch when the service was
// started without start parameters.
std::string& commandCopy() {
  static std::string* copy = new std::string();
  return *copy;
}

// The status record: written by serviceMain before the server runs, then
// only by the control handler.
std::mutex statusMutex;
kvp::ServiceStatus serviceStatus;

void report(const char* failureFormat) {
  if (!kvp::reportServiceStatus(serviceStatus)) {
    debugString(failureFormat, static_cast<long>(kvp::lastServiceErrorCode()));
  }
}

int serviceStart(const std::vector<std::string>& args) {
  uint16_t port = 0;
  if (args.size() > 1) {
    const size_t colon = args[1].find(':');
    if (colon != std::string::npos) port = convertPortNumber(args[1].c_str() + colon + 1);
  } else {
    port = portFromSwitch(commandCopy());
  }
  serverPort.store(resolvePort(port));
  ListenerOptions options = readListenerOptions(false);
  options.routine = serveConnection;
  setListenerOptions(options);
  return startServer();
}

void serviceControlHandler(uint32_t control) {
  std::lock_guard<std::mutex> guard(statusMutex);
  switch (control) {
    case kvp::kServiceControlStop:
      serviceStatus.exitCode = 0;
      serviceStatus.state = kvp::ServiceState::Stopped;
      serviceStatus.checkPoint = 0;
      serviceStatus.waitHint = 0;
      report(" [MY_SERVICE] SetServiceStatus error %ld\n");
      debugString(" [MY_SERVICE] Leaving MyService \n", 0);
      return;
    case kvp::kServiceControlPause:
      // Only the reported state changes: the server keeps accepting and serving.
      serviceStatus.state = kvp::ServiceState::Paused;
      break;
    case kvp::kServiceControlContinue:
      serviceStatus.state = kvp::ServiceState::Running;
      break;
    case kvp::kServiceControlInterrogate:
      break;
    default:
      debugString(" [MY_SERVICE] Unrecognized opcode %ld\n", static_cast<long>(control));
      break;
  }
  report(" [MY_SERVICE] SetServiceStatus error %ld\n");
}

void serviceMain(const std::vector<std::string>& args) {
  {
    std::lock_guard<std::mutex> guard(statusMutex);
    serviceStatus = kvp::ServiceStatus();
    serviceStatus.serviceType = kvp::kServiceWin32;
    serviceStatus.state = kvp::ServiceState::StartPending;
    serviceStatus.controlsAccepted = kvp::kServiceAcceptStop | kvp::kServiceAcceptPauseContinue;
  }
  if (!kvp::registerServiceControlHandler(kServiceName, serviceControlHandler)) {
    debugString(" [MY_SERVICE] RegisterServiceCtrlHandler failed %d/n", static_cast<long>(kvp::lastServiceErrorCode()));
    return;
  }
  const int started = serviceStart(args);
  std::lock_guard<std::mutex> guard(statusMutex);
  if (started != 0) {
    serviceStatus.state = kvp::ServiceState::Stopped;
    serviceStatus.exitCode = kvp::kErrorServiceSpecificError;
    serviceStatus.serviceSpecificExitCode = static_cast<uint32_t>(started);
    serviceStatus.checkPoint = 0;
    serviceStatus.waitHint = 0;
    report(" [MY_SERVICE] SetServiceStatus error %d\n");
    return;
  }
  serviceStatus.state = kvp::ServiceState::Running;
  serviceStatus.checkPoint = 0;
  serviceStatus.waitHint = 0;
  report(" [MY_SERVICE] SetServiceStatus error %d\n");
}

}  // namespace

int runServiceMode(const std::string& portCopy) {
  commandCopy() = portCopy;
  const uint32_t error = kvp::runServiceDispatcher(kServiceName, serviceMain);
  if (error != 0) {
    debugString(" [MY_SERVICE] StartServiceCtrlDispatcher error = %d\n", static_cast<long>(error));
  }
  // The stopped report ends the dispatcher, and with the process every
  // connection: they are not closed one by one.
  return 1;
}

}  // namespace kvsrv
