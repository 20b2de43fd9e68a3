// The service manager on Windows: the service control manager's calls.
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace kvp {
namespace {

// Turns the service control manager's calls into ServiceError results and carries its callbacks to
// plain functions. The managing calls open a manager handle and then a service handle, and guards
// close both on return. On the service's side the order is fixed: runServiceDispatcher stores the
// main function and blocks, the main function registers its control handler, and only then can
// reportServiceStatus work. The Windows code of a failure is kept per thread and not cleared by a
// success, so read it right after a failed call, on the same thread.
thread_local uint32_t lastError = 0;

// For callers that choose the error themselves; only the Windows code is taken from the system.
ServiceError failure(ServiceError error) {
  lastError = GetLastError();
  return error;
}

// A service marked for deletion counts as NotFound, though its entry lasts until the last handle
// to it is closed. Callers pass GetLastError() within the return statement, so it is read before
// the guards' CloseServiceHandle can change it.
ServiceError classify(DWORD code) {
  lastError = code;
  switch (code) {
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return ServiceError::Exists;
    case ERROR_SERVICE_DOES_NOT_EXIST:
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return ServiceError::NotFound;
    case ERROR_ACCESS_DENIED:
      return ServiceError::AccessDenied;
    case ERROR_SERVICE_NOT_ACTIVE:
      return ServiceError::NotRunning;
    default:
      return ServiceError::Other;
  }
}

// Accepts null, so a guard can be set up before the caller knows whether the open succeeded.
// Copying is ruled out because two guards would close the same handle twice.
class HandleGuard {
 public:
  explicit HandleGuard(SC_HANDLE handle) : handle_(handle) {}
  ~HandleGuard() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Opens the named service with `access`; the manager handle goes into
// `manager` so that the caller closes both.
ServiceError openService(const std::string& name, DWORD managerAccess, DWORD access, SC_HANDLE& manager,
                         SC_HANDLE& service) {
  // Cleared first, so that both handles hold a defined value for the caller's guards even when the
  // manager cannot be opened.
  service = nullptr;
  manager = OpenSCManagerA(nullptr, nullptr, managerAccess);
  if (manager == nullptr) return classify(GetLastError());
  service = OpenServiceA(manager, name.c_str(), access);
  if (service == nullptr) return classify(GetLastError());
  return ServiceError::None;
}

// `access` must be the right that `code` needs: SERVICE_STOP for a stop, SERVICE_PAUSE_CONTINUE
// for both pause and continue. Success means that the service took the control, not that it has
// reached the new state; poll queryServiceState for that.
ServiceError control(const std::string& name, DWORD code, DWORD access) {
  SC_HANDLE manager;
  SC_HANDLE service;
  ServiceError error = openService(name, SC_MANAGER_CONNECT, access, manager, service);
  // The guards come before the error check: when only the service fails to open, the manager
  // handle must still be closed.
  HandleGuard managerGuard(manager);
  HandleGuard serviceGuard(service);
  if (error != ServiceError::None) return error;
  SERVICE_STATUS status;
  if (!ControlService(service, code, &status)) return classify(GetLastError());
  return ServiceError::None;
}

// The running service's record: one service per process.
char serviceName[257];
// Atomic because the callbacks run on other threads than the code that stores these: the service's
// main function gets a thread of its own, while controls arrive on the dispatcher's thread.
std::atomic<ServiceMainFunction> mainFunction{nullptr};
std::atomic<ServiceControlFunction> controlFunction{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};

// Makes sure that the main function finds a name in args[0], even when the manager passes no
// arguments. A null argument becomes an empty string, so the positions of the others do not shift.
void WINAPI mainTrampoline(DWORD argc, LPSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(argv[i] != nullptr ? argv[i] : "");
  if (args.empty()) args.push_back(serviceName);
  ServiceMainFunction function = mainFunction.load();
  if (function != nullptr) function(args);
}

void WINAPI controlTrampoline(DWORD control) {
  ServiceControlFunction function = controlFunction.load();
  if (function != nullptr) function(control);
}

}  // namespace

uint32_t lastServiceErrorCode() { return lastError; }

ServiceError installService(const ServiceConfig& config) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return failure(ServiceError::AccessDenied);
  HandleGuard managerGuard(manager);
  // The command line is stored as given, so quoting a path with spaces is up to the caller. The
  // null arguments mean no load group, no dependencies and the LocalSystem account.
  SC_HANDLE service = CreateServiceA(manager, config.name.c_str(), config.displayName.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, config.startType, SERVICE_ERROR_NORMAL,
                                     config.commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) return classify(GetLastError());
  HandleGuard serviceGuard(service);
  if (!config.description.empty()) {
    std::string key = "System\\CurrentControlSet\\Services\\" + config.name;
    // CreateServiceA takes no description, so it goes straight into the entry's key. A failed
    // write does not undo or fail the install.
    if (regKeyExists(key) == RegError::None) regWriteString(key, "Description", config.description);
  }
  return ServiceError::None;
}

ServiceError uninstallService(const std::string& name) {
  SC_HANDLE manager;
  SC_HANDLE service;
  ServiceError error = openService(name, SC_MANAGER_ALL_ACCESS, SERVICE_ALL_ACCESS, manager, service);
  HandleGuard managerGuard(manager);
  HandleGuard serviceGuard(service);
  if (error != ServiceError::None) return error;
  // Windows only marks the entry here; it disappears once the service has stopped and all handles
  // to it are closed, this function's own among them.
  if (!DeleteService(service)) return classify(GetLastError());
  return ServiceError::None;
}

ServiceError queryServiceState(const std::string& name, ServiceState& state) {
  state = ServiceState::NotInstalled;
  SC_HANDLE manager;
  SC_HANDLE service;
  ServiceError error = openService(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager, service);
  HandleGuard managerGuard(manager);
  HandleGuard serviceGuard(service);
  // Not being installed is a valid answer: the call succeeds with the NotInstalled set above.
  if (error == ServiceError::NotFound) return ServiceError::None;
  if (error != ServiceError::None) return error;
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service, &status)) return classify(GetLastError());
  // The cast relies on ServiceState having the numbers of Windows, 1 (stopped) to 7 (paused); 4,
  // for instance, is running. Any other number is taken as stopped.
  state = status.dwCurrentState >= 1 && status.dwCurrentState <= 7 ? static_cast<ServiceState>(status.dwCurrentState)
                                                                    : ServiceState::Stopped;
  return ServiceError::None;
}

ServiceError startService(const std::string& name) {
  SC_HANDLE manager;
  SC_HANDLE service;
  ServiceError error = openService(name, SC_MANAGER_CONNECT, SERVICE_START, manager, service);
  HandleGuard managerGuard(manager);
  HandleGuard serviceGuard(service);
  if (error != ServiceError::None) return error;
  // Returns without waiting for the service to report itself running.
  if (!StartServiceA(service, 0, nullptr)) return classify(GetLastError());
  return ServiceError::None;
}

ServiceError stopService(const std::string& name) { return control(name, SERVICE_CONTROL_STOP, SERVICE_STOP); }

ServiceError pauseService(const std::string& name) {
  return control(name, SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_CONTINUE);
}

ServiceError continueService(const std::string& name) {
  return control(name, SERVICE_CONTROL_CONTINUE, SERVICE_PAUSE_CONTINUE);
}

// There are no unit files on Windows, hence the empty path.
std::string serviceUnitFolder() { return std::string(); }

std::string serviceRuntimeFolder() { return std::string(); }

// Blocks until the service has stopped. The result is a Windows error code, 0 for success, and not
// a ServiceError.
uint32_t runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
  // The buffer holds 256 characters and the closing zero, so a name of 257 is refused.
  if (name.empty() || name.size() >= sizeof serviceName) return ERROR_INVALID_NAME;
  name.copy(serviceName, name.size());
  serviceName[name.size()] = '\0';
  // Must be stored before the dispatcher starts, since the trampoline reads it while that call is
  // still running.
  mainFunction = serviceMain;
  SERVICE_TABLE_ENTRYA table[2];
  table[0].lpServiceName = serviceName;
  table[0].lpServiceProc = mainTrampoline;
  table[1].lpServiceName = nullptr;
  table[1].lpServiceProc = nullptr;
  // Fails at once with code 1063 when the process was not started by the service control manager.
  if (!StartServiceCtrlDispatcherA(table)) {
    lastError = GetLastError();
    return lastError;
  }
  return 0;
}

bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler) {
  // Stored before registering, so that a control arriving right afterwards already finds its
  // handler.
  controlFunction = handler;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(name.c_str(), controlTrampoline);
  if (handle == nullptr) {
    lastError = GetLastError();
    return false;
  }
  statusHandle = handle;
  return true;
}

bool reportServiceStatus(const ServiceStatus& status) {
  SERVICE_STATUS_HANDLE handle = statusHandle.load();
  if (handle == nullptr) {
    // No Windows call has failed here, so the code is set by hand: nothing can be reported before
    // a handler is registered.
    lastError = ERROR_INVALID_HANDLE;
    return false;
  }
  SERVICE_STATUS record;
  record.dwServiceType = status.serviceType;
  record.dwCurrentState = static_cast<DWORD>(status.state);
  record.dwControlsAccepted = status.controlsAccepted;
  record.dwWin32ExitCode = status.exitCode;
  record.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  record.dwCheckPoint = status.checkPoint;
  record.dwWaitHint = status.waitHint;
  if (!SetServiceStatus(handle, &record)) {
    lastError = GetLastError();
    return false;
  }
  return true;
}

}  // namespace kvp
