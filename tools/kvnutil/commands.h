// The subcommands of kvnutil. Each takes its parsed options, does its work
// through the library and returns an exit status (tool_support.h).
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvnutil/record_format.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

// The tool's version, as --version shows it.
constexpr const char* kVersion = "1.1";

// Runs kvnutil with a command line (argv[0] is the program's name).
int runKvnutil(int argc, const char* const* argv, Io& io);

// Records per transaction when a new file is filled (copy, rebuild): the
// library then writes changed blocks in batches, which is fastest for about
// this many records (larger batches make its cache slower to search).
constexpr int32_t kBulkTransaction = 25;

struct CreateOptions {
  std::string file;
  std::string layout;    // path of the layout file
  std::string password;  // for a protected layout that names none
};
int runCreate(Io& io, const CreateOptions& o);

struct InfoOptions {
  std::string file;
  bool json = false;    // the description as one JSON object
  bool layout = false;  // a layout file that creates a file like this one
};
int runInfo(Io& io, const InfoOptions& o);

// Which records, in which order.
struct Selection {
  int32_t key = 0;        // key number, 0 the primary key
  bool physical = false;  // the order of the data blocks instead
  bool hasFrom = false;   // start at the first key not below `from`
  std::string from;       // key value bytes
  bool hasTo = false;     // stop after the last key not above `to`
  std::string to;
};

struct DumpOptions {
  std::string file;
  std::string output;  // "" or "-": standard output
  bool force = false;  // replace an existing output file
  Format format = Format::JsonLines;
  Selection selection;
  std::string password;
};
int runDump(Io& io, const DumpOptions& o);

struct LoadOptions {
  std::string file;
  std::string input;  // "" or "-": standard input
  Format format = Format::JsonLines;
  bool write = false;        // replace records with the same primary key
  int32_t transaction = kBulkTransaction;  // records per transaction, 0 = none
  bool stopOnError = false;  // stop at the first bad record
  bool exclusive = false;    // open the file exclusively (faster)
  int32_t segmentMegabytes = 0;  // segment size limit, 0 = the library's default
  std::string password;
};
int runLoad(Io& io, const LoadOptions& o);

struct CheckOptions {
  std::string file;
  bool json = false;
  std::string password;
};
int runCheck(Io& io, const CheckOptions& o);

struct RebuildOptions {
  std::string file;
  bool keepOld = false;  // keep the old file as FILE.old
  bool force = false;    // put the rebuilt file in place even when the scan met damaged places
  std::string password;
};
int runRebuild(Io& io, const RebuildOptions& o);

struct CopyOptions {
  std::string source;
  std::string destination;
  std::string layout;  // "" = the source's layout
  bool replace = false;  // replace an existing destination (keeping its owner and mode)
  int32_t transaction = kBulkTransaction;  // records per transaction
  int32_t segmentMegabytes = 0;  // segment size limit of the new file, 0 = as the source's
  std::string password;  // of the source; also the new file's when its layout names none
};
int runCopy(Io& io, const CopyOptions& o);

}  // namespace kvnutil
