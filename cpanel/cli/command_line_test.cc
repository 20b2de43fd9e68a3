// The command-line form: exit statuses and the registry writes it makes.
#include "cpanel/cli/command_line.h"

#include <sstream>

#include "cpanel/model/applet_start.h"
#include "cpanel/model/model_test_support.h"
#include "server/sign_on.h"

namespace kvc {
namespace {

// Runs commands in-process against the registry and service name that ModelTest sets up, and keeps
// the output of the last command for the checks.
class CommandLine : public kvctest::ModelTest {
 protected:
  int run(std::vector<std::string> args) {
    // Cleared on each run, so a check cannot match text left by an earlier command.
    out_.str("");
    err_.str("");
    return runCommandLine(args, out_, err_);
  }
  std::string value(const std::string& key, const std::string& name) {
    std::string text;
    return kvp::regReadString(key, name, text) == kvp::RegError::None ? text : "<none>";
  }
  std::ostringstream out_, err_;
};

TEST_F(CommandLine, Port) {
  EXPECT_EQ(run({"port"}), kExitDone);
  EXPECT_EQ(out_.str(), "20222 (default)\n");
  EXPECT_EQ(run({"port", "3000"}), kExitDone);
  EXPECT_EQ(value(serverKeyPath(), "Port"), "3000");
  EXPECT_EQ(run({"port"}), kExitDone);
  EXPECT_EQ(out_.str(), "3000\n");
  // The empty argument is refused by portCommand itself, the others by storePort; either message
  // has to name the port.
  for (const char* bad : {"0", "65536", "80x", ""}) {
    EXPECT_EQ(run({"port", bad}), kExitRefused) << bad;
    EXPECT_NE(err_.str().find("Port"), std::string::npos);
  }
  // The refused values must have left the earlier port in place.
  EXPECT_EQ(value(serverKeyPath(), "Port"), "3000");
  EXPECT_EQ(run({"port", "--default"}), kExitDone);
  EXPECT_EQ(value(serverKeyPath(), "Port"), "");
  EXPECT_EQ(run({"port", "1", "2"}), kExitRefused);
}

TEST_F(CommandLine, Permissions) {
  EXPECT_EQ(run({"permissions", "set", "JOE/ACME", "--mode", "R", "--dictionaries", "C:\\DD", "--settings", "*"}),
            kExitDone)
      << err_.str();
  // The four brackets hold access, mode, dictionaries and settings. Access was not given, so a new
  // entry gets A.
  EXPECT_EQ(value(securityKeyPath(), "JOE/ACME"), "[A][R][C:\\DD][*]");
  // Puts the entry just stored through the server's own check, with the path in lower case, to
  // show that both sides agree on the format.
  EXPECT_EQ(kvs::checkPermissions("JOE", "ACME", "c:\\dd", ""), 0x001);
  // What is not given stays.
  EXPECT_EQ(run({"permissions", "set", "JOE/ACME", "--access", "D"}), kExitDone);
  EXPECT_EQ(value(securityKeyPath(), "JOE/ACME"), "[D][R][C:\\DD][*]");
  EXPECT_EQ(run({"permissions", "list"}), kExitDone);
  EXPECT_EQ(out_.str(),
            "Access\tR/W\tUserID\tCompany Code\tData Dictionary Path\tINI Path\n"
            "D\tR\tJOE\tACME\tC:\\DD\t*\n");
  // A command line that must be refused and a piece of text its message must contain, which shows
  // that the intended check refused it.
  struct Refused {
    std::vector<std::string> args;
    const char* says;
  };
  // The cases cover the stages in which input is refused: the split of the name, the checks of the
  // model on names and lists, the options, the action and the command.
  const Refused refused[] = {
      {{"permissions", "set", "JOE"}, "USER/COMPANY"},
      {{"permissions", "set", "/ACME"}, "USER/COMPANY"},
      {{"permissions", "set", "JOE/AC]ME"}, "Company Code"},
      {{"permissions", "set", "JOE/ACME", "--settings", "[X]"}, "INI File"},
      {{"permissions", "set", "JOE/ACME", "--mode", "W"}, "--mode"},
      {{"permissions", "set", "JOE/ACME", "--access"}, "--access"},
      {{"permissions", "set", "JOE/ACME", "--colour", "red"}, "--colour"},
      {{"permissions", "frob"}, "frob"},
      {{"frob"}, "frob"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(run(r.args), kExitRefused) << r.says;
    EXPECT_NE(err_.str().find(r.says), std::string::npos) << err_.str();
  }
  // None of the refused commands may have touched the entry.
  EXPECT_EQ(value(securityKeyPath(), "JOE/ACME"), "[D][R][C:\\DD][*]");
  EXPECT_EQ(run({"permissions", "remove", "JOE/ACME"}), kExitDone);
  EXPECT_EQ(value(securityKeyPath(), "JOE/ACME"), "<none>");
  // The arguments are valid but there is no such entry any more, so this is status 2 and not 1.
  EXPECT_EQ(run({"permissions", "remove", "JOE/ACME"}), kExitFailed);
}

// Walks the service through its states in order, each step relying on the one before: uninstall
// fails while nothing is installed, install succeeds once and does not start the service, and a
// second install fails.
TEST_F(CommandLine, ServiceAndHelp) {
  EXPECT_EQ(run({"service", "status"}), kExitDone);
  EXPECT_EQ(out_.str(), "installed: no\nrunning: no\n");
  EXPECT_EQ(run({"service", "uninstall"}), kExitFailed);
  EXPECT_EQ(run({"service", "install"}), kExitDone) << err_.str();
  EXPECT_EQ(run({"service", "status"}), kExitDone);
  EXPECT_EQ(out_.str(), "installed: yes\nrunning: no\n");
  EXPECT_EQ(run({"service", "install"}), kExitFailed);
  // A failed action writes its status text to err, where a successful one writes to out.
  EXPECT_EQ(err_.str(), "Installation failed.\n");
  EXPECT_EQ(run({"service", "uninstall"}), kExitDone);
  EXPECT_EQ(out_.str(), "Korvane ODBC Service is successfully uninstalled.\n");
  EXPECT_EQ(run({"service", "start"}), kExitRefused);
  // Without --help this would be refused as an unknown action.
  EXPECT_EQ(run({"permissions", "--help"}), kExitDone);
  EXPECT_NE(out_.str().find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace kvc
