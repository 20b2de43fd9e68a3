// The Service page: installs and removes the service that runs the server
// and shows whether it is installed and running, through the service layer
// (platform/service.h; the same calls the server's install switches use).
#pragma once

#include <string>

#include "cpanel/model/outcome.h"

namespace kvc {

constexpr const char* kServiceName = "KVNSRV32";
constexpr const char* kServiceDisplayName = "Korvane ODBC Service";
constexpr const char* kServiceDescription = "Provides access to Korvane data sources.";

// Page texts. The title is "&NT Service" on Windows; the Qt sheet calls the
// page "&Service".
constexpr const char* kServicePageTitleWindows = "&NT Service";
constexpr const char* kServicePageTitle = "&Service";
constexpr const char* kServiceIntro =
    "On Windows NT,  Windows 2000, and Windows XP systems you may install the Korvane ODBC Server as a "
    "Service.";
constexpr const char* kInstallButton = "&Install Service";
constexpr const char* kUninstallButton = "&Uninstall Service";

// Status texts (string resources 1010 to 1015).
constexpr const char* kStatusInstalled =  // 1010
    "\r\nKorvane ODBC Service is successfully installed.\r\n\r\n"
    "The Korvane ODBC Service will start automatically when the system is rebooted.\r\n"
    "You may start the Korvane ODBC Service manually from the Service Manager.";
constexpr const char* kStatusUninstalled = "\r\nKorvane ODBC Service is successfully uninstalled.";  // 1011
constexpr const char* kStatusInstallFailed = "\r\nInstallation failed.";                            // 1012
constexpr const char* kStatusStillRunning =                                                          // 1013
    "\r\nKorvane ODBC Service is still running. Stop it first. Uninstall failed.";
constexpr const char* kStatusUninstallFailed = "\r\nUninstall failed.";       // 1014
constexpr const char* kStatusRunning = "\r\nKorvane ODBC Service is running. ";  // 1015

// What the page shows: the two buttons' enabled states and the status text.
struct ServicePageState {
  bool installEnabled = true;
  bool uninstallEnabled = false;
  std::string status;
  // The outcome of the last action (Done for showing the state): Refused
  // when the action was refused (still running), Failed when it failed.
  Outcome outcome = Outcome::Done;
  bool installed = false;
  bool running = false;
};

// Tests: the service name (and with it the service key) used by this page;
// "" restores "KVNSRV32".
void setServiceNameForTesting(const std::string& name);
std::string serviceName();

// The service command line: a double quote, InstallPath (the value under the
// server key; "" when it cannot be read), a double quote, " -SERVICE".
std::string serviceCommandLine();

// Page initialisation and activation: no service key -> Install enabled,
// Uninstall disabled, empty status; else Install disabled, Uninstall
// enabled, text 1010, or 1015 when the service runs.
ServicePageState showServiceState();

// "&Install Service": creates the service with the server's properties and
// the description; success -> text 1010 (Install disabled, Uninstall
// enabled); failure, also when it exists already -> text 1012 (Install
// enabled, Uninstall disabled), outcome Failed. The service is not started.
ServicePageState installServiceFromPage();

// "&Uninstall Service": no such service -> text 1014 (Failed); stopped ->
// deleted, text 1011; any other state -> left, text 1013 (Refused), Install
// disabled, Uninstall enabled.
ServicePageState uninstallServiceFromPage();

}  // namespace kvc
