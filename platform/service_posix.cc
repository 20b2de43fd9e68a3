// The service manager on a POSIX host: systemd units, the service entry in
// the registry file, notifications to $NOTIFY_SOCKET written by hand, a state
// file for queries, and signals as controls (see service.h).
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

namespace kvp {
namespace {

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
constexpr const char* kDefaultRuntimeFolder = "/run/kvnsrv32";

// Kept per thread and not cleared by success, so it is meaningful only directly after a failed
// call on the same thread.
thread_local uint32_t lastError = 0;

// Call it directly after the failing system call, since any call in between may change errno.
// Refusals by permission or a read-only file system take precedence over `fallback`.
ServiceError fromErrno(ServiceError fallback) {
  lastError = static_cast<uint32_t>(errno);
  if (errno == EACCES || errno == EPERM || errno == EROFS) return ServiceError::AccessDenied;
  return fallback;
}

// Changes ASCII letters only, whatever the locale: "KVNSRV32" gives "kvnsrv32". Names that differ
// only in case therefore share one unit file and one state file.
std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A service name becomes a file name: no separators, no control characters.
bool validName(const std::string& name) {
  // The name also becomes part of a registry path, where a backslash would start another key
  // level, and of a line in the unit file, which a line break would split.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string environmentFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as unset. unitFolderIsTheSystems applies the same
  // rule, and the two must stay in step.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Looks at the variable, not at the folder: a variable that names /etc/systemd/system itself still
// counts as a folder of the caller's own.
bool unitFolderIsTheSystems() {
  const char* value = std::getenv("KVN_SYSTEMD_UNIT_DIR");
  return value == nullptr || *value == '\0';
}

bool systemdRuns() {
  struct stat info;
  return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::string unitPath(const std::string& name) { return serviceUnitFolder() + "/" + lower(name) + ".service"; }

std::string statePath(const std::string& name) { return serviceRuntimeFolder() + "/" + lower(name) + ".state"; }

std::string registryKey(const std::string& name) { return "System\\CurrentControlSet\\Services\\" + name; }

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Runs systemctl with `args`; its exit status, or -1.
int systemctl(const std::vector<std::string>& args) {
  for (const char* program : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    // The first program that exists decides the result; if it cannot be started, the second path
    // is not tried.
    if (!exists(program)) continue;
    Process child = startProcess(program, args);
    return child.handle != 0 ? waitProcess(child) : -1;
  }
  return -1;
}

// Guards the calls of systemctl, so that units written to a folder set by the environment never
// reach the host's systemd.
bool systemdIsOurs() { return unitFolderIsTheSystems() && systemdRuns(); }

void reloadSystemd() {
  if (systemdIsOurs()) systemctl({"daemon-reload"});
}

// systemd reads '%' as a specifier, '$' as a variable and '\' as an escape.
std::string unitEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only a part of the text, so the loop goes on from `done`. An interrupted call
    // has written nothing and is repeated.
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Writes `text` to `path` through a new file that is renamed into place.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file lies in the same folder because rename cannot cross file systems. The
  // process id keeps two processes that write the same path apart.
  std::string temporary = path + ".new." + std::to_string(getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = writeWhole(fd, text);
  // Saved at once, because close and unlink below may overwrite errno.
  int code = errno;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (ok) code = errno;
  ::unlink(temporary.c_str());
  errno = code;
  return false;
}

// Reads at most 255 bytes, ample for the one short line of a state file. A file that cannot be
// opened gives an empty text, which readState then rejects.
std::string readSmallFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string();
  char buffer[256];
  size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  return std::string(buffer, got);
}

// The process and state of the running service from its state file; false
// when there is none or its process has ended.
bool readState(const std::string& name, pid_t& pid, ServiceState& state) {
  std::string text = readSmallFile(statePath(name));
  long number = 0;
  unsigned stateNumber = 0;
  // The line "1234 4" means process 1234 in state Running. State 0 is never a reported state, and
  // a process id of 0 or less must not pass, because kill would address whole process groups with
  // it.
  if (std::sscanf(text.c_str(), "%ld %u", &number, &stateNumber) != 2 || number <= 0 || stateNumber < 1 ||
      stateNumber > 7) {
    return false;
  }
  pid = static_cast<pid_t>(number);
  // Signal 0 only tests whether the process exists. EPERM means it exists but belongs to another
  // user, so unprivileged callers can still query the state.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  state = static_cast<ServiceState>(stateNumber);
  return true;
}

// Delivers a control by signalling the process named in the state file; the dispatcher in that
// process turns the signal back into a control code. None means the signal was sent, not that the
// service has acted.
ServiceError signalService(const std::string& name, int signalNumber) {
  if (!validName(name)) return ServiceError::NotFound;
  pid_t pid = 0;
  ServiceState state = ServiceState::Stopped;
  if (!readState(name, pid, state) || state == ServiceState::Stopped) {
    lastError = ESRCH;
    return ServiceError::NotRunning;
  }
  if (::kill(pid, signalNumber) != 0) return fromErrno(ServiceError::Other);
  return ServiceError::None;
}

// Sends one datagram to $NOTIFY_SOCKET; true when there is none to send to.
bool notifySystemd(const std::string& message) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') return true;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(socketName);
  // A name that fills sun_path completely is refused too, which leaves room for the terminating
  // zero.
  if (length >= sizeof address.sun_path) {
    lastError = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError = static_cast<uint32_t>(errno);
    return false;
  }
  // Counts just the bytes of the name. In an abstract name every counted byte is significant, so
  // passing the size of the whole structure would address a different socket.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
  if (sent < 0) lastError = static_cast<uint32_t>(errno);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

// The running service's record: one service per process.
std::string runningName;
// These three are shared between the service's thread, which registers and reports, and the
// dispatcher's thread, which waits for signals. They are atomic because no lock protects them.
std::atomic<ServiceControlFunction> controlFunction{nullptr};
std::atomic<bool> handlerRegistered{false};
std::atomic<bool> reportedStopped{false};

const int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2};

}  // namespace

uint32_t lastServiceErrorCode() { return lastError; }

std::string serviceUnitFolder() { return environmentFolder("KVN_SYSTEMD_UNIT_DIR", kDefaultUnitFolder); }

std::string serviceRuntimeFolder() { return environmentFolder("KVN_SERVICE_RUNTIME_DIR", kDefaultRuntimeFolder); }

// Writes the unit file first, then the registry entry, and tells systemd last. A failed registry
// write takes both back, so a failed install does not block the next attempt.
ServiceError installService(const ServiceConfig& config) {
  // The unit file is read line by line: a line break inside one of these texts would begin a new
  // directive.
  if (!validName(config.name) || config.commandLine.find_first_of("\r\n") != std::string::npos ||
      config.displayName.find_first_of("\r\n") != std::string::npos ||
      config.description.find_first_of("\r\n") != std::string::npos) {
    lastError = EINVAL;
    return ServiceError::Other;
  }
  std::string unit = unitPath(config.name);
  // Either trace is enough for Exists, so what remains of a partly removed service is not
  // overwritten; uninstallService accepts that condition and clears it.
  if (exists(unit) || regKeyExists(registryKey(config.name)) == RegError::None) {
    lastError = EEXIST;
    return ServiceError::Exists;
  }
  std::string text = "# Service " + config.name + " (\"" + config.displayName + "\")\n";
  text += "[Unit]\n";
  text += "Description=" + unitEscape(config.description.empty() ? config.displayName : config.description) + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  // With this type systemd regards the start as complete only on READY=1, which
  // reportServiceStatus sends for Running.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  // The server ends with status 1 after the dispatcher returns, as it does
  // under the Windows service manager: that is a normal stop.
  text += "SuccessExitStatus=1\n";
  text += "ExecStart=" + unitEscape(config.commandLine) + "\n";
  // systemd creates /run/kvnsrv32 for the service and removes it after the stop. The name has to
  // match kDefaultRuntimeFolder, where the state file goes.
  text += "RuntimeDirectory=kvnsrv32\n";
  text += "RuntimeDirectoryPreserve=no\n";
  // Without an [Install] section there is nothing for "systemctl enable" to act on, which fits the
  // test before that call below.
  if (config.startType == kServiceAutoStart) text += "\n[Install]\nWantedBy=multi-user.target\n";
  if (!replaceFile(unit, text, 0644)) return fromErrno(ServiceError::Other);

  // The entry the Windows service manager keeps, for the applet and tools.
  const std::string key = registryKey(config.name);
  // The first write also creates the key. Each later write runs only while `error` is None, so the
  // first failure is the one reported.
  RegError error = regWriteDword(key, "Type", kServiceWin32OwnProcess);
  if (error == RegError::None) error = regWriteDword(key, "Start", config.startType);
  if (error == RegError::None) error = regWriteDword(key, "ErrorControl", kServiceErrorNormal);
  if (error == RegError::None) error = regWriteString(key, "ImagePath", config.commandLine);
  if (error == RegError::None) error = regWriteString(key, "DisplayName", config.displayName);
  if (error == RegError::None) error = regWriteString(key, "ObjectName", "LocalSystem");
  if (error == RegError::None && !config.description.empty()) {
    error = regWriteString(key, "Description", config.description);
  }
  if (error != RegError::None) {
    ::unlink(unit.c_str());
    regDeleteKey(key);
    // Registry failures come as a RegError, so a matching errno value is chosen for
    // lastServiceErrorCode.
    lastError = error == RegError::AccessDenied ? EACCES : EIO;
    return error == RegError::AccessDenied ? ServiceError::AccessDenied : ServiceError::Other;
  }
  // systemd has to read the new unit before it can be enabled by name.
  reloadSystemd();
  // An automatic start means a start with the system, as on Windows.
  if (config.startType == kServiceAutoStart && systemdIsOurs()) {
    systemctl({"enable", lower(config.name) + ".service"});
  }
  return ServiceError::None;
}

ServiceError uninstallService(const std::string& name) {
  if (!validName(name)) return ServiceError::NotFound;
  std::string unit = unitPath(name);
  bool hadUnit = exists(unit);
  RegError found = regKeyExists(registryKey(name));
  // Only when both parts are missing is there no such service; with one part left, the rest is
  // still removed.
  if (!hadUnit && found == RegError::NotFound) {
    lastError = ENOENT;
    return ServiceError::NotFound;
  }
  // Comes before the unlink, because systemctl takes the links to remove from the unit's [Install]
  // section.
  if (hadUnit && systemdIsOurs()) systemctl({"disable", lower(name) + ".service"});
  if (hadUnit && ::unlink(unit.c_str()) != 0) return fromErrno(ServiceError::Other);
  if (found == RegError::None) {
    RegError error = regDeleteKey(registryKey(name));
    // NotFound is accepted here: the key vanished after the check above, which is the result
    // wanted.
    if (error != RegError::None && error != RegError::NotFound) {
      lastError = EIO;
      return error == RegError::AccessDenied ? ServiceError::AccessDenied : ServiceError::Other;
    }
  }
  reloadSystemd();
  return ServiceError::None;
}

// A live process in the state file decides first. Without one, an installed service is Stopped and
// any other NotInstalled. A state file left by a process that has ended is ignored, because
// readState tests the process.
ServiceError queryServiceState(const std::string& name, ServiceState& state) {
  state = ServiceState::NotInstalled;
  // installService refuses such a name, so the answer is NotInstalled and not an error.
  if (!validName(name)) return ServiceError::None;
  pid_t pid = 0;
  ServiceState running = ServiceState::Stopped;
  if (readState(name, pid, running)) {
    state = running;
    return ServiceError::None;
  }
  if (exists(unitPath(name)) || regKeyExists(registryKey(name)) == RegError::None) state = ServiceState::Stopped;
  return ServiceError::None;
}

ServiceError startService(const std::string& name) {
  if (!validName(name) || !exists(unitPath(name))) {
    lastError = ENOENT;
    return ServiceError::NotFound;
  }
  // systemd does not know units in a folder set through the environment, so a start by name could
  // not find them.
  if (!systemdIsOurs()) {
    lastError = ENOSYS;
    return ServiceError::NotSupported;
  }
  int status = systemctl({"start", lower(name) + ".service"});
  if (status != 0) {
    // Here the code is the exit status of systemctl, not an errno value; -1, when it could not be
    // run, becomes 4294967295.
    lastError = static_cast<uint32_t>(status);
    return ServiceError::Other;
  }
  return ServiceError::None;
}

ServiceError stopService(const std::string& name) { return signalService(name, SIGTERM); }

ServiceError pauseService(const std::string& name) { return signalService(name, SIGUSR1); }

ServiceError continueService(const std::string& name) { return signalService(name, SIGUSR2); }

// Runs serviceMain on a second thread while the calling thread turns signals into handler calls.
// It ends when Stopped has been reported, or on a stop signal with no handler registered. Failures
// are returned directly and not stored for lastServiceErrorCode.
uint32_t runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
  if (!validName(name) || serviceMain == nullptr) return EINVAL;
  // Set before the thread starts, so that the service's thread can read it in reportServiceStatus
  // without a lock.
  runningName = name;
  reportedStopped = false;
  // The control signals are taken only by this thread's wait: every thread
  // started from here on (the service's own) inherits the blocked set.
  sigset_t controls;
  sigemptyset(&controls);
  for (int s : kControlSignals) sigaddset(&controls, s);
  sigset_t previous;
  int code = pthread_sigmask(SIG_BLOCK, &controls, &previous);
  if (code != 0) return static_cast<uint32_t>(code);

  // The name is captured by copy because the thread is detached below and may outlive this call.
  std::thread mainThread([name, serviceMain] { serviceMain(std::vector<std::string>{name}); });
  while (!reportedStopped) {
    // Waits 0.1 seconds at most, so a Stopped reported from another thread is noticed without any
    // signal arriving.
    timespec wait = {0, 100 * 1000 * 1000};
    int received = sigtimedwait(&controls, nullptr, &wait);
    if (received < 0) continue;  // time-out or interruption: look at the state again
    // SIGTERM and SIGINT both fall through to the stop control.
    uint32_t control = received == SIGUSR1   ? kServiceControlPause
                       : received == SIGUSR2 ? kServiceControlContinue
                                             : kServiceControlStop;
    // Loaded anew for every signal, since the service's thread may register its handler at any
    // time. A pause or continue that arrives before that is dropped.
    ServiceControlFunction handler = controlFunction.load();
    if (handler != nullptr) {
      handler(control);
    } else if (control == kServiceControlStop) {
      break;  // nobody to tell: a stop ends the dispatcher at once
    }
  }
  // The main routine returns once it has started the service; one that is
  // still busy is left to end with the process.
  if (mainThread.joinable()) mainThread.detach();
  ::unlink(statePath(name).c_str());
  // Gives the caller back the signal mask it had before the call.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

// The name is only checked for form. There is one handler per process, and a later registration
// replaces the earlier one.
bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler) {
  if (!validName(name)) {
    lastError = EINVAL;
    return false;
  }
  controlFunction = handler;
  handlerRegistered = true;
  return true;
}

// Updates the state file, then notifies systemd, then releases the dispatcher. The result reflects
// the notification alone, and without a NOTIFY_SOCKET that counts as success.
bool reportServiceStatus(const ServiceStatus& status) {
  // Needs both a registered handler and a started dispatcher, which supplies the name for the
  // state file.
  if (!handlerRegistered || runningName.empty()) {
    lastError = EBADF;
    return false;
  }
  // The state file for queries (best effort: a folder that cannot be made
  // takes nothing from the service).
  std::string folder = serviceRuntimeFolder();
  ::mkdir(folder.c_str(), 0755);
  std::string path = statePath(runningName);
  // Stopped removes the file instead of recording it; queryServiceState then answers Stopped from
  // the installed unit or registry entry.
  if (status.state == ServiceState::Stopped) {
    ::unlink(path.c_str());
  } else {
    replaceFile(path, std::to_string(getpid()) + " " + std::to_string(static_cast<uint32_t>(status.state)) + "\n",
                0644);
  }
  bool ok = true;
  switch (status.state) {
    case ServiceState::Running:
      // Sent again when the service continues after a pause, which also replaces the status text
      // "Paused".
      ok = notifySystemd("READY=1\nSTATUS=Running");
      break;
    case ServiceState::Paused:
      ok = notifySystemd("STATUS=Paused");
      break;
    case ServiceState::StopPending:
      ok = notifySystemd("STOPPING=1");
      break;
    case ServiceState::Stopped:
      // An exit code of 1066, for instance, is sent as "STOPPING=1" followed by the line
      // "ERRNO=1066".
      ok = notifySystemd(status.exitCode != 0 ? "STOPPING=1\nERRNO=" + std::to_string(status.exitCode)
                                              : std::string("STOPPING=1"));
      break;
    // The start, pause and continue pending states go to the state file only.
    default:
      break;
  }
  // Must stay last: once the dispatcher sees the flag it returns and the process may end, which
  // could cut off the notification. It is set even if the notification failed, so the dispatcher
  // still ends.
  if (status.state == ServiceState::Stopped) reportedStopped = true;
  return ok;
}

}  // namespace kvp
