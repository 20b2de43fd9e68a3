// The Service page's logic over the service layer.
#include "cpanel/model/service_page.h"

#include "cpanel/model/applet_start.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "server/startup.h"

namespace kvc {
namespace {

// The string is a function-local static, so the setter and the readers below share one value for
// the whole process. It starts empty, and empty means that no override is set.
std::string& nameOverride() {
  static std::string name;
  return name;
}

// Also serves the failure paths that leave the service in place. Outcome stays Done and running
// stays false unless the caller changes them afterwards.
ServicePageState installedState(const std::string& status) {
  ServicePageState s;
  s.installEnabled = false;
  s.uninstallEnabled = true;
  s.installed = true;
  s.status = status;
  return s;
}

// Leaves installed and running at their false defaults.
ServicePageState removedState(const std::string& status, Outcome outcome) {
  ServicePageState s;
  s.installEnabled = true;
  s.uninstallEnabled = false;
  s.status = status;
  s.outcome = outcome;
  return s;
}

}  // namespace

void setServiceNameForTesting(const std::string& name) { nameOverride() = name; }
std::string serviceName() { return nameOverride().empty() ? std::string(kServiceName) : nameOverride(); }

std::string serviceCommandLine() {
  std::string path;
  // A path of 260 characters still passes; one of 261 has already been read into path, so it is
  // cleared and handled like an unreadable value.
  if (kvp::regReadString(serverKeyPath(), "InstallPath", path) != kvp::RegError::None || path.size() > 260) {
    path.clear();
  }
  return kvsrv::serverServiceEntry(path).commandLine;
}

ServicePageState showServiceState() {
  // Whatever error the key check returns counts as not installed, so a key that cannot be opened
  // also offers Install.
  if (kvp::regKeyExists(serviceKeyPath()) != kvp::RegError::None) return removedState("", Outcome::Done);
  ServicePageState s = installedState(kStatusInstalled);
  kvp::ServiceState state = kvp::ServiceState::NotInstalled;
  // The key alone decides that the service is installed. This query can only raise the text to
  // running; if it fails, the installed text stays.
  if (kvp::queryServiceState(serviceName(), state) == kvp::ServiceError::None &&
      state == kvp::ServiceState::Running) {
    s.status = kStatusRunning;
    s.running = true;
  }
  return s;
}

ServicePageState installServiceFromPage() {
  // The entry the server's install switch creates, with the program path
  // taken from InstallPath.
  std::string path;
  // Must keep the same limit and fallback as serviceCommandLine(), or the command line reported
  // there would differ from the one installed here.
  if (kvp::regReadString(serverKeyPath(), "InstallPath", path) != kvp::RegError::None || path.size() > 260) {
    path.clear();
  }
  const kvsrv::ServiceEntry entry = kvsrv::serverServiceEntry(path);
  kvp::ServiceConfig config;
  config.name = serviceName();
  // The service manager refuses a display name that another service has:
  // a service installed under a test's own name gets its own display name.
  config.displayName = nameOverride().empty() ? entry.displayName : entry.displayName + " " + nameOverride();
  config.description = entry.description;
  config.commandLine = entry.commandLine;
  config.startType = kvp::kServiceAutoStart;
  if (kvp::installService(config) != kvp::ServiceError::None) {
    return removedState(kStatusInstallFailed, Outcome::Failed);
  }
  return installedState(kStatusInstalled);
}

ServicePageState uninstallServiceFromPage() {
  kvp::ServiceState state = kvp::ServiceState::NotInstalled;
  // A failed query is treated like a missing service, so state is trusted only after None.
  if (kvp::queryServiceState(serviceName(), state) != kvp::ServiceError::None ||
      state == kvp::ServiceState::NotInstalled) {
    return removedState(kStatusUninstallFailed, Outcome::Failed);
  }
  // Tests for anything but Stopped, not for Running: a service between states is refused too, with
  // running left false.
  if (state != kvp::ServiceState::Stopped) {
    ServicePageState s = installedState(kStatusStillRunning);
    s.outcome = Outcome::Refused;
    s.running = state == kvp::ServiceState::Running;
    return s;
  }
  if (kvp::uninstallService(serviceName()) != kvp::ServiceError::None) {
    // Not deleted: the service is still there.
    ServicePageState s = installedState(kStatusUninstallFailed);
    s.outcome = Outcome::Failed;
    return s;
  }
  return removedState(kStatusUninstalled, Outcome::Done);
}

}  // namespace kvc
