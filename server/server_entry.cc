// The program's entry after the platform's own: the migration of permission
// entries, then the run mode that the command line chooses.
#include "server/startup.h"

namespace kvsrv {

int serverMain(const std::string& commandLine) {
  migrateServerSecurity();
  const std::string copy = portSearchCopy(commandLine);
  switch (chooseRunMode(commandLine)) {
    case RunMode::Install:
      installServerService();
      return 0;
    case RunMode::Uninstall:
      uninstallServerService();
      return 0;
    case RunMode::Service:
      return runServiceMode(copy);
    case RunMode::Windowed:
      break;
  }
  return runWindowedMode(copy);
}

}  // namespace kvsrv
