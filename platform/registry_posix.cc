// Registry: first compiling form; the calls fail until implemented.
#include "platform/registry.h"

namespace kvp {

std::string registryFailureMessage() { return "registry not available"; }
std::string registryFilePath() { return std::string(); }
RegError regKeyExists(const std::string&) { return RegError::Other; }
RegError regReadString(const std::string&, const std::string&, std::string&) { return RegError::Other; }
RegError regReadDword(const std::string&, const std::string&, uint32_t&) { return RegError::Other; }
RegError regReadValue(const std::string&, const std::string&, RegValue&) { return RegError::Other; }
RegError regWriteString(const std::string&, const std::string&, const std::string&) { return RegError::Other; }
RegError regWriteDword(const std::string&, const std::string&, uint32_t) { return RegError::Other; }
RegError regCreateKey(const std::string&) { return RegError::Other; }
RegError regDeleteValue(const std::string&, const std::string&) { return RegError::Other; }
RegError regDeleteKey(const std::string&) { return RegError::Other; }
RegError regListSubkeys(const std::string&, std::vector<std::string>&) { return RegError::Other; }
RegError regListValues(const std::string&, std::vector<RegValue>&) { return RegError::Other; }

}  // namespace kvp
