// The applet's command-line form.
#include "cpanel/cli/command_line.h"

#include "cpanel/model/applet_start.h"
#include "cpanel/model/permission_list.h"
#include "cpanel/model/port_page.h"
#include "cpanel/model/service_page.h"

namespace kvc {
namespace {

// The outcome's number becomes the exit status, so the numbering of Outcome has to agree with the
// kExit constants. A message is printed whenever there is one, even with a good result.
int exitFor(const Result& r, std::ostream& err) {
  if (!r.message.empty()) err << "kvncfg: " << r.message << "\n";
  return static_cast<int>(r.outcome);
}

// For arguments rejected in this file, hence the hint at the usage. Refusals that come from the
// model go through exitFor and carry only their own message.
int refuse(std::ostream& err, const std::string& text) {
  err << "kvncfg: " << text << "\n(kvncfg --help shows the usage)\n";
  return kExitRefused;
}

// A status text of the Service page on one line.
std::string oneLine(const std::string& text) {
  // Carriage returns vanish and a run of line feeds becomes one space, so "A\r\n\r\nB\r\n" gives
  // "A B".
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
      continue;
    }
    line += c;
  }
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Without an argument it shows the port, marking an empty stored text as the default; with one it
// stores. The digits and the range are left to storePort.
int portCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1) {
    std::string text;
    Result r = loadPort(text);
    if (!r.ok()) return exitFor(r, err);
    out << effectivePort(text) << (text.empty() ? " (default)" : "") << "\n";
    return kExitDone;
  }
  if (args.size() != 2) return refuse(err, "port takes one argument: N or --default");
  // Empty text is what --default turns into below, so an empty argument has to be stopped here or
  // it would silently store the default.
  if (args[1].empty()) return refuse(err, "TCP/IP Port: give the digits of a port, or --default");
  const std::string text = args[1] == "--default" ? std::string() : args[1];
  return exitFor(storePort(text), err);
}

// Splits at the first slash, so "A/B/C" gives user "A" and company "B/C". Both halves must be
// non-empty. The outputs may already be changed when it returns false, so callers must not use
// them then.
bool splitName(const std::string& name, std::string& user, std::string& company) {
  const size_t slash = name.find('/');
  if (slash == std::string::npos) return false;
  user = name.substr(0, slash);
  company = name.substr(slash + 1);
  return !user.empty() && !company.empty();
}

// Handles list, remove and set in turn. For set, the input is filled in three layers: the name,
// the values of an entry already stored under it, then the options given. It is stored only after
// every option has been accepted, so a bad option leaves the entry as it was.
int permissionsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) return refuse(err, "permissions needs list, set or remove");
  const std::string& action = args[1];
  if (action == "list") {
    if (args.size() != 2) return refuse(err, "permissions list takes no arguments");
    std::vector<PermissionEntry> rows;
    Result r = loadEntries(rows);
    if (!r.ok()) return exitFor(r, err);
    for (int c = 0; c < kColumnCount; ++c) out << (c ? "\t" : "") << kColumnTitles[c];
    out << "\n";
    for (const PermissionEntry& e : rows) {
      // Columns come in the order of kColumnTitles, separated by tabs, one entry per line.
      for (int c = 0; c < kColumnCount; ++c) out << (c ? "\t" : "") << e.column(c);
      out << "\n";
    }
    return kExitDone;
  }
  if (action != "set" && action != "remove") return refuse(err, "unknown permissions action \"" + action + "\"");
  if (args.size() < 3) return refuse(err, "permissions " + action + " needs USER/COMPANY");
  EntryInput input;
  if (!splitName(args[2], input.user, input.company)) {
    return refuse(err, "USER/COMPANY: both the user ID and the company code are needed (\"*\" means any)");
  }
  if (action == "remove") {
    if (args.size() != 3) return refuse(err, "permissions remove takes only USER/COMPANY");
    return exitFor(removeEntry(input.user, input.company), err);
  }
  // An existing entry keeps what is not given.
  std::vector<PermissionEntry> rows;
  // A failed load has to stop the command: going on would treat an existing entry as new and
  // overwrite its settings with defaults.
  Result loaded = loadEntries(rows);
  if (!loaded.ok()) return exitFor(loaded, err);
  for (const PermissionEntry& e : rows) {
    if (e.user == input.user && e.company == input.company) {
      // Must come before the options are read, so that they override the old values. With [A][R]
      // stored, "--access D" alone changes the access and keeps the mode.
      const EntryInput old = inputFromEntry(e);
      input.denied = old.denied;
      input.readOnly = old.readOnly;
      input.dictionaries = old.dictionaries;
      input.settings = old.settings;
    }
  }
  // Options come in pairs from the fourth argument on. A repeated option takes its last value, and
  // a last option without a value is refused before its name is looked at.
  for (size_t i = 3; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return refuse(err, option + " needs a value");
    const std::string& value = args[i + 1];
    if (option == "--access") {
      if (value != "A" && value != "D") return refuse(err, "--access takes A or D");
      input.denied = value == "D";
    } else if (option == "--mode") {
      if (value != "R" && value != "RW") return refuse(err, "--mode takes R or RW");
      input.readOnly = value == "R";
    } else if (option == "--dictionaries") {
      input.dictionaries = value;
    } else if (option == "--settings") {
      input.settings = value;
    } else {
      return refuse(err, "unknown option \"" + option + "\"");
    }
  }
  bool stored = false;
  Result r = storeEntry(input, &stored);
  // storeEntry can succeed without writing anything. That is turned into a failure here, so a
  // script does not take exit status 0 for a stored entry.
  if (r.ok() && !stored) return exitFor(Result::failed("the Security key does not exist; nothing was stored"), err);
  return exitFor(r, err);
}

// Install and uninstall share the ending below, which prints the page's status text to out or err
// by outcome. Status returns early with its two lines and exits 0 even when the service is not
// installed, so scripts have to read the text.
int serviceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return refuse(err, "service needs install, uninstall or status");
  ServicePageState s;
  if (args[1] == "install") {
    s = installServiceFromPage();
  } else if (args[1] == "uninstall") {
    s = uninstallServiceFromPage();
  } else if (args[1] == "status") {
    s = showServiceState();
    out << "installed: " << (s.installed ? "yes" : "no") << "\nrunning: " << (s.running ? "yes" : "no") << "\n";
    return kExitDone;
  } else {
    return refuse(err, "unknown service action \"" + args[1] + "\"");
  }
  (s.outcome == Outcome::Done ? out : err) << oneLine(s.status) << "\n";
  // As in exitFor, the outcome's number is the exit status.
  return static_cast<int>(s.outcome);
}

}  // namespace

// Printed for --help and also by main when there is neither a command nor a sheet to open. The
// text is kept by hand: a change to the commands, their options, the default port or the exit
// statuses has to be made here too.
std::string commandLineUsage() {
  return "Usage: kvncfg [COMMAND]\n"
         "Edits the Korvane ODBC Server's settings. Without a command (and with a display) it opens\n"
         "the settings sheet.\n"
         "\n"
         "  kvncfg port                     show the TCP port the server uses\n"
         "  kvncfg port N                   store the port N (1 to 65535)\n"
         "  kvncfg port --default           store an empty port: the default 20222\n"
         "  kvncfg permissions list         list the permission entries\n"
         "  kvncfg permissions set USER/COMPANY [--access A|D] [--mode R|RW]\n"
         "                      [--dictionaries LIST] [--settings LIST]\n"
         "                                  add or change an entry (\"*\" means any; LIST is\n"
         "                                  paths separated by \";\", \"*\" for every path)\n"
         "  kvncfg permissions remove USER/COMPANY\n"
         "                                  remove an entry\n"
         "  kvncfg service install|uninstall|status\n"
         "                                  install or remove the service, or show its state\n"
         "  kvncfg --help                   this text\n"
         "\n"
         "Exit status: 0 done, 1 refused (nothing changed), 2 could not be done.\n";
}

// Dispatches on the first argument and passes the whole list on, so in the command functions
// args[0] is the command's own name and its arguments start at args[1].
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const std::string& a : args) {
    // Help wins wherever it stands, even as an option's value, and returns before the migration
    // touches the registry.
    if (a == "--help" || a == "-h") {
      out << commandLineUsage();
      return kExitDone;
    }
  }
  // Guards the args[0] below.
  if (args.empty()) return refuse(err, "no command");
  // Has to run before dispatch, so that the commands list and change permission entries after the
  // migration, as the server does at its start.
  runStartMigration();
  if (args[0] == "port") return portCommand(args, out, err);
  if (args[0] == "permissions") return permissionsCommand(args, out, err);
  if (args[0] == "service") return serviceCommand(args, out, err);
  return refuse(err, "unknown command \"" + args[0] + "\"");
}

}  // namespace kvc
