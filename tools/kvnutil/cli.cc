// The command line of kvnutil: its subcommands, their options and help.
#include <CLI/CLI.hpp>

#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/commands.h"

namespace kvnutil {

namespace {

// 130 and 143 are 128 plus the signal number: SIGINT is 2 and SIGTERM 15.
const char kExitHelp[] =
    "Exit status: 0 done; 1 done, but records were refused (load, copy, rebuild) or faults found (check); 2 the "
    "work could not be done (bad arguments, a file that cannot be used, a full disk); 130 or 143 stopped by "
    "SIGINT or SIGTERM.";

// The default help of addPassword; create passes its own text instead.
const char kPasswordHelp[] =
    "Password of a protected file (never shown; KVNUTIL_PASSWORD is used when this is not given, else it is asked for on the terminal when the work needs it)";

// Options shared by dump and the key range.
struct RangeTexts {
  std::string from;
  std::string to;
  std::string format = "jsonl";
};

// CLI11 checks that a format name is one of these.
const std::vector<std::string> kFormats = {"jsonl", "csv", "hex"};

// Turns the escaped text of a key option into its bytes. A bad escape is reported under the name
// in option, such as "dump: --from", and the caller then ends with kExitUnusable.
bool keyValue(Io& io, const char* option, const std::string& text, std::string& bytes) {
  std::string error;
  if (unescapeBytes(text, bytes, error)) return true;
  report(io, std::string(option) + ": " + error);
  return false;
}

// The format a file's name suggests (.csv, .hex), when --format is not
// given.
void guessFormat(const CLI::Option* formatOption, const std::string& name, std::string& format) {
  // Counts uses on the command line rather than comparing values, so an explicit --format jsonl
  // holds even for a file named .csv.
  if (formatOption->count() > 0) return;
  auto endsWith = [&](const char* suffix) {
    const std::string s(suffix);
    // The name must be longer than the suffix, so a file called just ".csv" keeps the default. For
    // "data.csv" the last 4 of 8 characters are compared, case and all.
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (endsWith(".csv")) format = "csv";
  if (endsWith(".hex")) format = "hex";
}

void addPassword(CLI::App* command, std::string& password, const char* help = kPasswordHelp) {
  // Not captured in the help's default column: the value is a secret.
  command->add_option("--password", password, help)->type_name("TEXT");
}

}  // namespace

// Declares every subcommand, parses the line once, then runs the one that was named. CLI11 writes
// the parsed values straight into the option structs declared here, so these must outlive
// app.parse, and an option that is not given leaves its field at the default from commands.h. No
// file work starts before the parse has succeeded.
int runKvnutil(int argc, const char* const* argv, Io& io) {
  CLI::App app{"kvnutil: the administrator's tool for keyed and indexed data files", "kvnutil"};
  // Exactly one subcommand must be given; without one the parse fails and the tool ends with
  // kExitUnusable.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kvnutil ") + kVersion);
  app.footer(std::string(kExitHelp) + "\nRun kvnutil COMMAND --help for the options of a command.");

  CreateOptions create;
  CLI::App* createCmd = app.add_subcommand("create", "Create a new, empty keyed or indexed file from a layout");
  createCmd->add_option("FILE", create.file, "The new data file (must not exist)")->required();
  createCmd->add_option("--layout", create.layout, "Layout file (JSON); see tools/layouts/ for examples")
      ->required()
      ->type_name("LAYOUT.json");
  addPassword(createCmd, create.password,
              "Password of a protected layout that names none (never shown; KVNUTIL_PASSWORD is used when this "
              "is not given)");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "Show a file's header, keys, counts, dictionary and protection");
  infoCmd->add_option("FILE", info.file, "The data file")->required();
  infoCmd->add_flag("--json", info.json, "Print the description as JSON");
  infoCmd->add_flag("--layout", info.layout, "Print a layout file that creates a file like this one");

  DumpOptions dump;
  // The key limits and the format are first taken as plain text, because unescaping and the change
  // to a Format happen only after the parse.
  RangeTexts dumpRange;
  CLI::App* dumpCmd = app.add_subcommand("dump", "Write every record, in key order or physical order");
  dumpCmd->add_option("FILE", dump.file, "The data file")->required();
  // Key numbers run from 0 to 15, the same sixteen that the check report allows for.
  dumpCmd->add_option("--key", dump.selection.key, "Key number to order by (0: the primary key)")
      ->check(CLI::Range(0, 15));
  CLI::Option* physical =
      dumpCmd->add_flag("--physical", dump.selection.physical, "Physical order of the data blocks");
  CLI::Option* from = dumpCmd->add_option("--from", dumpRange.from, "Start at the first key not below this value")
                          ->type_name("KEY");
  CLI::Option* to =
      dumpCmd->add_option("--to", dumpRange.to, "Stop after the last key that begins no higher than this value")
          ->type_name("KEY");
  // A physical dump follows no key, so a key range would have no meaning. excludes returns the
  // option it was called on, so the chain bars --physical from going with either limit.
  physical->excludes(from)->excludes(to);
  CLI::Option* dumpFormat = dumpCmd->add_option("--format", dumpRange.format, "jsonl (default; csv or hex for an output named .csv or .hex), csv or hex")
                                ->check(CLI::IsMember(kFormats));
  dumpCmd->add_option("--output,-o", dump.output, "Output file (default: standard output); never replaced without --force");
  dumpCmd->add_flag("--force", dump.force, "Replace the output file when it exists");
  addPassword(dumpCmd, dump.password);
  // This footer is built at run time because it ends with the shared exit status text; every
  // subcommand but check carries that text.
  dumpCmd->footer(
      "Key values (--from, --to) are text; \\xNN gives any byte and \\\\ a backslash. In indexed files they are "
      "record numbers. A dump by a key other than 0 leaves out the records without an entry in that key (null "
      "keys) and says how many there are.\n" +
      std::string(kExitHelp));

  LoadOptions load;
  std::string loadFormat = "jsonl";
  CLI::App* loadCmd = app.add_subcommand("load", "Insert (or write) records from a dump");
  loadCmd->add_option("FILE", load.file, "The data file")->required();
  loadCmd->add_option("--input,-i", load.input, "Input file (default: standard input)");
  // Kept so that guessFormat can later see whether --format was given.
  CLI::Option* loadFormatOption =
      loadCmd->add_option("--format", loadFormat, "jsonl (default; csv or hex for an input named .csv or .hex), csv or hex")
          ->check(CLI::IsMember(kFormats));
  loadCmd->add_flag("--write", load.write,
                    "Replace a record with the same primary key (indexed files: the same record number) instead of "
                    "refusing it");
  // 0 is allowed here and turns grouping off, while copy asks for at least 1.
  loadCmd->add_option("--transaction", load.transaction,
                      "Group this many records per transaction (default 25; 0: each record on its own)")
      ->check(CLI::Range(0, 1000000));
  loadCmd->add_flag("--stop-on-error", load.stopOnError, "Stop at the first bad record (default: go on)");
  loadCmd->add_flag("--exclusive", load.exclusive,
                    "Open the file exclusively: faster, and no other program may open it meanwhile");
  // The range starts at 1, so a value of 0 in the struct can only mean that the option was not
  // given, which selects the library's default.
  loadCmd->add_option("--segment-mb", load.segmentMegabytes,
                      "Largest size of the segment files the file grows into, in megabytes (default 2000)")
      ->check(CLI::Range(1, 2000));
  addPassword(loadCmd, load.password);
  loadCmd->footer(
      "Indexed files: a record without a record number (\"key\") is appended; a record number of an existing "
      "record replaces it only with --write; the number just past the last record appends; a higher number is "
      "refused. The load stops at the first write the file itself fails (a full disk), with the open "
      "transaction rolled back, and at SIGINT or SIGTERM, with the open transaction finished; it then says "
      "how many records were stored.\n" +
      std::string(kExitHelp));
  CheckOptions check;
  CLI::App* checkCmd = app.add_subcommand("check", "Check a file's structure");
  checkCmd->add_option("FILE", check.file, "The data file")->required();
  checkCmd->add_flag("--json", check.json, "Print the report as JSON");
  addPassword(checkCmd, check.password);
  // check has its own text in place of kExitHelp, as its status 1 always means faults found and
  // never refused records.
  checkCmd->footer("Exit status: 0 the file is sound, 1 it is damaged (faults found), 2 it cannot be read.");

  RebuildOptions rebuild;
  CLI::App* rebuildCmd =
      app.add_subcommand("rebuild", "Rebuild every key from the records found in the data (needs the file to itself)");
  rebuildCmd->add_option("FILE", rebuild.file, "The data file")->required();
  rebuildCmd->add_flag("--keep-old", rebuild.keepOld, "Keep the old file (and its segment files) as FILE.old");
  // Independent of --keep-old: one decides whether a doubtful result is accepted, the other what
  // becomes of the old file.
  rebuildCmd->add_flag("--force", rebuild.force,
                       "Rebuild even when records may be lost: the scan met damaged places, or the primary key names "
                       "records the scan did not find");
  rebuildCmd->footer(
      "The records are found by a scan of the data, not through the keys, and written into a new file of the same "
      "layout (FILE.kvnutil-new), which takes the old one's place, with its owner, group and mode, only when it "
      "is complete and checks sound. Records that the new file refuses (two with one unique key) "
      "are kept in FILE.rejected.jsonl. The file must not be open in any other program.\n" +
      std::string(kExitHelp));
  addPassword(rebuildCmd, rebuild.password);

  CopyOptions copy;
  CLI::App* copyCmd =
      app.add_subcommand("copy", "Copy every record into a new file, with the same layout or another one");
  copyCmd->add_option("SRC", copy.source, "The data file to copy")->required();
  copyCmd->add_option("DST", copy.destination, "The new data file (must not exist unless --replace)")->required();
  copyCmd->add_flag("--replace", copy.replace, "Replace DST when it exists, keeping its owner, group and mode");
  copyCmd->add_option("--layout", copy.layout, "Layout of the new file (default: the source's)")
      ->type_name("LAYOUT.json");
  copyCmd->add_option("--transaction", copy.transaction, "Group this many records per transaction (default 25)")
      ->check(CLI::Range(1, 1000000));
  // As for load, 0 stands for an option not given, but here it means the source's own limit.
  copyCmd->add_option("--segment-mb", copy.segmentMegabytes,
                      "Largest size of the new file's segment files, in megabytes (default: as the source's)")
      ->check(CLI::Range(1, 2000));
  // The one password serves the source, and also the new file when its layout names none.
  addPassword(copyCmd, copy.password);
  copyCmd->footer(
      "The copy is built beside DST (DST.kvnutil-new) and takes DST's name only when it is complete and checks "
      "sound; a full disk or a stop signal leaves DST as it was.\n" +
      std::string(kExitHelp));
  createCmd->footer(kExitHelp);
  infoCmd->footer(kExitHelp);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0. Its other codes are
    // many and are folded into kExitUnusable, so that the tool keeps to the statuses its help
    // promises.
    const int code = app.exit(e, io.out, io.err);
    return code == 0 ? kExitOk : kExitUnusable;
  }

  if (createCmd->parsed()) return runCreate(io, create);
  if (infoCmd->parsed()) return runInfo(io, info);
  if (dumpCmd->parsed()) {
    // Must come before parseFormat, since it may still change the text. An output to standard
    // output has no suffix and keeps jsonl.
    guessFormat(dumpFormat, dump.output, dumpRange.format);
    // The text is one of the names in kFormats by now: the default, a value checked by CLI11, or
    // the csv or hex of guessFormat. A new format name has to be known to both kFormats and
    // parseFormat.
    parseFormat(dumpRange.format, dump.format);
    // Taken from the option's use, not from its text, so a limit given as an empty text still
    // counts as given.
    dump.selection.hasFrom = from->count() > 0;
    dump.selection.hasTo = to->count() > 0;
    // Both limits are decoded before runDump is called, so a bad escape ends the command before an
    // output file can be touched.
    if (dump.selection.hasFrom && !keyValue(io, "dump: --from", dumpRange.from, dump.selection.from)) {
      return kExitUnusable;
    }
    if (dump.selection.hasTo && !keyValue(io, "dump: --to", dumpRange.to, dump.selection.to)) return kExitUnusable;
    return runDump(io, dump);
  }
  if (loadCmd->parsed()) {
    // load guesses from its input's name, where dump looks at its output's.
    guessFormat(loadFormatOption, load.input, loadFormat);
    parseFormat(loadFormat, load.format);
    return runLoad(io, load);
  }
  if (checkCmd->parsed()) return runCheck(io, check);
  if (rebuildCmd->parsed()) return runRebuild(io, rebuild);
  if (copyCmd->parsed()) return runCopy(io, copy);
  // Needed for the compiler's sake and as a fallback, for a parse that succeeds has named one of
  // the subcommands above.
  return kExitUnusable;
}

}  // namespace kvnutil
