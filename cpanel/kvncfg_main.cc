// kvncfg: the settings sheet of the Korvane ODBC Server, or its command-line
// form when a command is given (or there is no display).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cpanel/cli/command_line.h"
#ifdef KVNCFG_WITH_QT
#include "cpanel/qt/sheet.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) return kvc::runCommandLine(args, std::cout, std::cerr);
#ifdef KVNCFG_WITH_QT
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((display != nullptr && display[0] != 0) || (wayland != nullptr && wayland[0] != 0) ||
      (platform != nullptr && platform[0] != 0)) {
    return kvcqt::runSheet(argc, argv);
  }
  std::cerr << "kvncfg: no display for the settings sheet; give a command.\n\n";
#else
  std::cerr << "kvncfg: this build has no settings sheet; give a command.\n\n";
#endif
  std::cerr << kvc::commandLineUsage();
  return kvc::kExitRefused;
}
