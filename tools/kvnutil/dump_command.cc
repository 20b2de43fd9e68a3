// kvnutil dump: every record of a file, in key order or physical order, as
// JSON lines, CSV or hex.
#include <filesystem>
#include <fstream>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/record_cursor.h"

namespace kvnutil {

int runDump(Io& io, const DumpOptions& o) {
  ScopedEnvironment environment;
  LibraryFile file;
  std::string message;
  if (!file.open(environment.handle(), o.file, passwordFrom(o.password), kOpenReadOnly, message)) {
    report(io, "dump: " + message);
    return kExitUnusable;
  }
  FileShape shape;
  if (!shapeOf(file.handle(), shape)) {
    report(io, "dump: " + o.file + ": " + lastLibraryError());
    return kExitUnusable;
  }
  RecordCursor cursor(file.handle(), shape, o.selection);
  if (!cursor.start(message)) {
    report(io, "dump: " + o.file + ": " + message);
    return kExitUnusable;
  }

  std::error_code ec;
  if (!o.output.empty() && o.output != "-" && std::filesystem::equivalent(o.output, o.file, ec)) {
    report(io, "dump: " + o.output + ": that is the data file itself");
    return kExitUnusable;
  }
  std::ofstream outputFile;
  std::ostream* out = &io.out;
  if (!o.output.empty() && o.output != "-") {
    outputFile.open(o.output, std::ios::binary | std::ios::trunc);
    if (!outputFile) {
      report(io, "dump: " + o.output + ": cannot be written");
      return kExitFailed;
    }
    out = &outputFile;
  }
  Record record;
  uint64_t count = 0;
  for (;;) {
    const int got = cursor.next(record, message);
    if (got < 0) {
      report(io, "dump: " + o.file + ": after " + std::to_string(count) + " records: " + message);
      return kExitFailed;
    }
    if (got == 0) break;
    *out << formatRecord(record, o.format, shape.record) << '\n';
    ++count;
  }
  out->flush();
  if (!*out) {
    report(io, "dump: " + (o.output.empty() ? std::string("standard output") : o.output) + ": writing failed");
    return kExitFailed;
  }
  if (!file.close(message)) {
    report(io, "dump: " + message);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kvnutil
