// The applet's start: the keys, the migration and the page set.
#include "cpanel/model/applet_start.h"

#include "cpanel/model/service_page.h"
#include "server/server_settings.h"
#include "server/sign_on.h"

namespace kvc {

std::string serverKeyPath() { return kvs::serverKey(); }
std::string securityKeyPath() { return kvs::securityKey(); }
// Built on each call, so it follows the service name in force, which tests replace.
std::string serviceKeyPath() { return "System\\CurrentControlSet\\Services\\" + serviceName(); }

void runStartMigration() { kvs::migrateSecuritySettings(); }

// Positions in this list are not PageId values: without the Service page, About is at index 2
// although its value is 3. Look pages up through the list.
std::vector<PageId> sheetPages(bool withServicePage) {
  if (withServicePage) return {PageId::Port, PageId::Permissions, PageId::Service, PageId::About};
  return {PageId::Port, PageId::Permissions, PageId::About};
}

size_t startPageIndex(const char* parameter, size_t pageCount) {
  if (parameter == nullptr || parameter[0] == 0) return 0;
  size_t value = 0;
  for (const char* p = parameter; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<size_t>(*p - '0');
    // Checked after every digit, which keeps value small, so a long digit string cannot overflow.
    // With 4 pages, "03" gives 3, while "12" reaches 12 and gives 0.
    if (value >= pageCount) return 0;
  }
  return value;
}

}  // namespace kvc
