// kvnutil dump: every record of a file, in key order or physical order, as
// JSON lines, CSV or hex.
#include <filesystem>
#include <fstream>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/record_cursor.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

int runDump(Io& io, const DumpOptions& o) {
  WorkStart start;
  const int started = startWork(io, "dump", o.file, o.password, Work::Reading, start);
  if (started != kExitOk) return started;
  ScopedEnvironment environment;
  LibraryFile file;
  std::string message;
  if (!file.open(environment.handle(), o.file, start.password, kOpenReadOnly, message)) {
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
  if (!o.output.empty() && o.output != "-" && !o.force && std::filesystem::exists(o.output, ec)) {
    report(io, "dump: " + o.output + " already exists; give --force to replace it");
    return kExitUnusable;
  }
  if (!o.output.empty() && o.output != "-") {
    outputFile.open(o.output, std::ios::binary | std::ios::trunc);
    if (!outputFile) {
      report(io, "dump: " + o.output + ": cannot be written");
      return kExitUnusable;
    }
    out = &outputFile;
  }
  Record record;
  uint64_t count = 0;
  for (;;) {
    const int got = cursor.next(record, message);
    if (got < 0) {
      report(io, "dump: " + o.file + ": after " + std::to_string(count) + " records: " + message);
      return kExitUnusable;
    }
    if (got == 0) break;
    *out << formatRecord(record, o.format, shape.record) << '\n';
    ++count;
  }
  out->flush();
  if (!*out) {
    report(io, "dump: " + (o.output.empty() ? std::string("standard output") : o.output) + ": writing failed");
    return kExitUnusable;
  }
  const Selection& s = o.selection;
  if (s.key != 0 && !s.physical && !s.hasFrom && !s.hasTo && count < shape.recordCount) {
    // Records whose key N value is null have no entry in that key.
    const uint32_t missing = shape.recordCount - static_cast<uint32_t>(count);
    report(io, "dump: " + o.file + ": " + std::to_string(missing) + " record" + (missing == 1 ? " has" : "s have") +
                   " no key " + std::to_string(s.key) + " entry (a null key) and " + (missing == 1 ? "is" : "are") +
                   " not in this dump; --key 0 gives every record");
  }
  if (!file.close(message)) {
    report(io, "dump: " + message);
    return kExitUnusable;
  }
  return kExitOk;
}

}  // namespace kvnutil
