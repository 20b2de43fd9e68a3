// What the applet does when it is loaded, and the set of pages of its sheet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kvc {

// The server key, the Security key and the service key, as the server uses
// them (server/server_settings.h, the service layer's registry entry).
std::string serverKeyPath();
std::string securityKeyPath();
std::string serviceKeyPath();  // "System\CurrentControlSet\Services\KVNSRV32"

// Runs the permission migration the server runs at its start (the same
// code: kvs::migrateSecuritySettings). Failures are silent.
void runStartMigration();

enum class PageId { Port = 0, Permissions = 1, Service = 2, About = 3 };

// The pages of the sheet in order: Port, Permissions, Service, About when
// `withServicePage`, else Port, Permissions, About. (Windows: withServicePage
// is the NT family test, NT below major version 6; the Qt sheet always shows
// the Service page.)
std::vector<PageId> sheetPages(bool withServicePage);

// The page to open first for a start parameter text (CPL_STARTWPARMS, or the
// command line): its decimal number as an index into `pages`; 0 for
// anything else (not digits, out of range).
size_t startPageIndex(const char* parameter, size_t pageCount);

// Texts of the sheet.
constexpr const char* kSheetCaption = "Korvane ODBC Server Settings";             // string 102
constexpr const char* kAppletName = "Korvane ODBC Server Settings";               // string 101, part 0
constexpr const char* kAppletDescription = "Configure Korvane ODBC Server Settings";  // string 101, part 1

}  // namespace kvc
