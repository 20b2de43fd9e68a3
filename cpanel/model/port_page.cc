// The Port page's logic.
#include "cpanel/model/port_page.h"

#include "cpanel/model/applet_start.h"
#include "platform/registry.h"

namespace kvc {

// Loads, checks and stores the port as text, and works out the number a text stands for. storePort
// runs validatePort first, so a refused text never reaches the registry, and it writes only under
// an existing server key. An empty text is valid throughout and means the default port.
Result loadPort(std::string& text) {
  text.clear();
  std::string stored;
  const kvp::RegError e = kvp::regReadString(serverKeyPath(), "Port", stored);
  if (e == kvp::RegError::BadFile) return registryFailure("Port");
  if (e != kvp::RegError::None) return Result::done();
  if (stored.size() <= kPortDigits) text = stored;
  return Result::done();
}

Result validatePort(const std::string& text) {
  if (text.empty()) return Result::done();
  if (text.size() > kPortDigits) return Result::refused("TCP/IP Port: at most 5 digits (1 to 65535).");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Result::refused("TCP/IP Port: only digits are allowed (1 to 65535).");
    // Cannot overflow: the length check above limits the value to 99999. Leading zeros are
    // harmless, so "00080" is 80.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return Result::refused("TCP/IP Port: the port must be 1 to 65535.");
  return Result::done();
}

Result storePort(const std::string& text) {
  Result check = validatePort(text);
  if (!check.ok()) return check;
  const kvp::RegError exists = kvp::regKeyExists(serverKeyPath());
  if (exists == kvp::RegError::BadFile) return registryFailure("Port");
  if (exists != kvp::RegError::None) {
    return Result::failed("The server's registry key does not exist; the port was not stored.");
  }
  if (kvp::regWriteString(serverKeyPath(), "Port", text) != kvp::RegError::None) return registryFailure("Port");
  return Result::done();
}

unsigned effectivePort(const std::string& text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Keeps the low 16 bits at each digit, so 65536 becomes 0 and yields the default, and 70000
    // becomes 4464. Parsing stops at the first non-digit: "12a" gives 12.
    value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFu;
  }
  return value == 0 ? kDefaultPort : value;
}

}  // namespace kvc
