// Messages for failed registry calls.
#include "cpanel/model/outcome.h"

#include "platform/registry.h"

namespace kvc {

// Builds the Failed result for a registry error: the damaged-file text when there is a detail and
// a fresh probe still reports BadFile, otherwise the update text with optional name and detail.
Result registryFailure(const char* what) {
  const std::string detail = kvp::registryFailureMessage();
  if (!detail.empty() && kvp::regKeyExists("Software") == kvp::RegError::BadFile) {
    return Result::failed("The registry file is damaged; nothing was changed. " + kvp::registryFailureMessage());
  }
  std::string text = kUpdateErrorText;
  if (what != nullptr && what[0] != 0) text += std::string(" (") + what + ")";
  if (!detail.empty()) text += ": " + detail;
  return Result::failed(text);
}

}  // namespace kvc
