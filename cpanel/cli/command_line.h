// The applet's command-line form, for servers without a display:
//   kvncfg port [N|--default]
//   kvncfg permissions list
//   kvncfg permissions set USER/COMPANY [--access A|D] [--mode R|RW]
//                          [--dictionaries LIST] [--settings LIST]
//   kvncfg permissions remove USER/COMPANY
//   kvncfg service install|uninstall|status
// It makes the same registry writes as the pages (cpanel/model/) and runs
// the same migration first.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvc {

// Exit statuses: 0 done, 1 refused (bad arguments or input; nothing was
// changed), 2 could not (the registry or the service manager failed).
constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitFailed = 2;

// The usage text of --help.
std::string commandLineUsage();

// Runs one command; `args` without the program name (not empty). Results go
// to `out`, messages to `err`.
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kvc
