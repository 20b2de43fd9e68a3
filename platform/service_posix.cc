// Service manager: first compiling form; the calls fail until implemented.
#include "platform/service.h"

namespace kvp {

uint32_t lastServiceErrorCode() { return 0; }
ServiceError installService(const ServiceConfig&) { return ServiceError::NotSupported; }
ServiceError uninstallService(const std::string&) { return ServiceError::NotSupported; }
ServiceError queryServiceState(const std::string&, ServiceState& state) {
  state = ServiceState::NotInstalled;
  return ServiceError::NotSupported;
}
ServiceError startService(const std::string&) { return ServiceError::NotSupported; }
ServiceError stopService(const std::string&) { return ServiceError::NotSupported; }
ServiceError pauseService(const std::string&) { return ServiceError::NotSupported; }
ServiceError continueService(const std::string&) { return ServiceError::NotSupported; }
std::string serviceUnitFolder() { return std::string(); }
std::string serviceRuntimeFolder() { return std::string(); }
uint32_t runServiceDispatcher(const std::string&, ServiceMainFunction) { return 1; }
bool registerServiceControlHandler(const std::string&, ServiceControlFunction) { return false; }
bool reportServiceStatus(const ServiceStatus&) { return false; }

}  // namespace kvp
