// The service manager: installing, removing, controlling and querying a
// service, and running the calling program as one.
//
// On Windows these are the service control manager's calls (OpenSCManager
// with all access, CreateService, OpenService, DeleteService,
// QueryServiceStatus, StartService, ControlService,
// StartServiceCtrlDispatcher, RegisterServiceCtrlHandler, SetServiceStatus).
//
// Elsewhere the service manager is systemd:
// - installService writes the unit file "<name in lower case>.service" into
//   the unit folder (serviceUnitFolder: the environment variable
//   KVN_SYSTEMD_UNIT_DIR, or /etc/systemd/system) with Type=notify,
//   Description=<display name>, ExecStart=<command line> and, for automatic
//   start, WantedBy=multi-user.target; and writes into the registry the same
//   values the Windows service manager keeps under
//   "System\CurrentControlSet\Services\<name>" (Type, Start, ErrorControl,
//   ImagePath, DisplayName, ObjectName, Description). When the unit folder is
//   the default one and systemd runs (/run/systemd/system exists) it then
//   runs "systemctl daemon-reload" (and "systemctl enable" for automatic
//   start); never otherwise, so tests that install into a temporary folder
//   touch nothing of the system.
// - uninstallService removes both (after "systemctl disable" under the same
//   condition).
// - A program running as the service (runServiceDispatcher) tells systemd
//   its state by datagrams to $NOTIFY_SOCKET ("READY=1" when it reports
//   running, "STOPPING=1" when it reports stop pending or stopped), and keeps
//   a state file "<name in lower case>.state" in the runtime folder
//   (serviceRuntimeFolder: KVN_SERVICE_RUNTIME_DIR, or /run/kvnsrv32) that
//   holds its process id and reported state, from which queryServiceState
//   answers. Controls arrive as signals: SIGTERM and SIGINT stop, SIGUSR1
//   pauses, SIGUSR2 continues; stopService, pauseService and continueService
//   send them to the process of the state file. startService runs
//   "systemctl start" where systemd runs (NotSupported otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvp {

enum class ServiceError {
  None,
  NotFound,      // no such service
  Exists,        // install: a service of that name exists (it is left unchanged)
  AccessDenied,  // the manager or the files refuse it
  NotRunning,    // a control for a service that does not run
  NotSupported,  // not available on this host (POSIX start without systemd)
  Other,
};

// States as the Windows service manager numbers them.
enum class ServiceState : uint32_t {
  NotInstalled = 0,  // this layer's own: no service of that name
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Control codes handed to a control handler.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;

// Accepted-control bits of a status report.
constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceAcceptPauseContinue = 2;

// Service types and start kinds, as the Windows service manager numbers them.
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceWin32 = 0x30;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;

// The system's error code for a service-specific exit code.
constexpr uint32_t kErrorServiceSpecificError = 1066;

struct ServiceConfig {
  std::string name;         // "KVNSRV32"
  std::string displayName;  // "Korvane ODBC Service"
  std::string description;  // the registry value "Description"; "" writes none
  std::string commandLine;  // the full command line: "\"<path>\" -SERVICE"
  uint32_t startType = kServiceAutoStart;
};

// The system's error code of the calling thread's last failed call of this
// layer (GetLastError on Windows, errno elsewhere), for debugger output.
uint32_t lastServiceErrorCode();

// Creates the service: own process, normal error control, no load order
// group, no dependencies, the local system account; then sets the
// description under "System\CurrentControlSet\Services\<name>" when it is
// not empty. The service is not started. An existing service gives Exists
// and is not changed.
ServiceError installService(const ServiceConfig& config);

// Deletes the service. A running service is not stopped first (on Windows the
// system removes it once it stops; on POSIX its files go at once).
ServiceError uninstallService(const std::string& name);

// The service's current state; NotInstalled (with None) when there is none.
ServiceError queryServiceState(const std::string& name, ServiceState& state);

// Controls for administrators and tests; they return once the request is
// delivered, not when the service has acted on it.
ServiceError startService(const std::string& name);
ServiceError stopService(const std::string& name);
ServiceError pauseService(const std::string& name);
ServiceError continueService(const std::string& name);

// POSIX: the unit folder and the runtime folder (see above). "" on Windows.
std::string serviceUnitFolder();
std::string serviceRuntimeFolder();

// ---- Running as the service ------------------------------------------------

// The service's main routine: `args` are the start parameters, the first the
// service name. It runs on a thread of its own, reports its state with
// reportServiceStatus and returns; the service goes on running until the
// control handler reports it stopped.
using ServiceMainFunction = void (*)(const std::vector<std::string>& args);

// The control handler, called on the thread that runs runServiceDispatcher
// with one control code at a time.
using ServiceControlFunction = void (*)(uint32_t control);

// Connects the calling thread to the service manager and runs the service
// `name` with `serviceMain`, until the service reports itself stopped. Call
// it from the main thread before any other thread is started (on POSIX the
// control signals are blocked for every thread started after this call and
// waited for by this one; a thread started earlier could take them).
// 0 then; the system error code when the dispatcher cannot start (on Windows
// for instance 1063 when the program was not started by the manager; on
// POSIX when the signals cannot be set up).
uint32_t runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain);

// Registers the control handler of the service (called by serviceMain before
// its first report). False on failure (lastServiceErrorCode tells why).
bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler);

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32;
  ServiceState state = ServiceState::StartPending;
  uint32_t controlsAccepted = kServiceAcceptStop | kServiceAcceptPauseContinue;
  uint32_t exitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// Reports the service's status to the manager (SetServiceStatus). Needs a
// registered control handler. Reporting Stopped lets runServiceDispatcher
// return. False on failure (lastServiceErrorCode tells why).
bool reportServiceStatus(const ServiceStatus& status);

}  // namespace kvp
