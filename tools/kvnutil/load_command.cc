// kvnutil load: inserts (or writes) records from a dump into a file.
#include <filesystem>
#include <fstream>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_shape.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_writer.h"

namespace kvnutil {

int runLoad(Io& io, const LoadOptions& o) {
  ScopedEnvironment environment;
  LibraryFile file;
  std::string message;
  if (o.segmentMegabytes != 0 && !setSegmentLimit(environment.handle(), o.segmentMegabytes)) {
    report(io, "load: --segment-mb: " + lastLibraryError());
    return kExitUnusable;
  }
  if (!file.open(environment.handle(), o.file, passwordFrom(o.password), o.exclusive ? kOpenExclusive : 0,
                 message)) {
    report(io, "load: " + message);
    return kExitUnusable;
  }
  FileShape shape;
  if (!shapeOf(file.handle(), shape)) {
    report(io, "load: " + o.file + ": " + lastLibraryError());
    return kExitUnusable;
  }
  if (shape.readOnly) {
    report(io, "load: " + o.file + ": the file is open for reading only" +
                   (passwordFrom(o.password).empty() ? " (protected: give the password)" : ""));
    return kExitUnusable;
  }
  if (o.write && shape.duplicatePrimary) {
    // There a write replaces the current record, whatever its key.
    report(io, "load: " + o.file + ": --write: the primary key allows duplicates, so records can only be inserted");
    return kExitUnusable;
  }

  const bool fromStandardInput = o.input.empty() || o.input == "-";
  const std::string inputName = fromStandardInput ? std::string("standard input") : o.input;
  std::ifstream inputFile;
  uint64_t inputSize = 0;
  if (!fromStandardInput) {
    inputFile.open(o.input, std::ios::binary);
    if (!inputFile) {
      report(io, "load: " + o.input + ": cannot be read");
      return kExitUnusable;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(o.input, ec);
    if (!ec) inputSize = size;
  }
  RecordInput input(fromStandardInput ? io.in : inputFile, o.format);
  RecordWriter writer(file.handle(), shape, o.write, o.transaction);
  Progress progress(io.err, io.progress, "load");

  uint64_t refused = 0;
  bool stopped = false;
  std::string text;
  uint64_t line = 0;
  Record record;
  while (!stopped && input.next(text, line)) {
    const std::string where = "load: " + inputName + " line " + std::to_string(line) + ": ";
    if (!parseRecord(text, o.format, shape.record, record, message)) {
      progress.finish();
      report(io, where + message);
      ++refused;
      stopped = o.stopOnError;
      continue;
    }
    const int put = writer.put(record, message);
    if (put < 0) {
      progress.finish();
      report(io, where + message);
      report(io, "load: stopped; " + std::to_string(writer.written()) + " records were written before");
      return kExitFailed;
    }
    if (put == 0) {
      progress.finish();
      report(io, where + message);
      ++refused;
      stopped = o.stopOnError;
    }
    progress.update(writer.written(), 0, input.bytesRead(), inputSize);
  }
  progress.finish();
  bool ok = true;
  if (input.failed()) {
    report(io, "load: " + inputName + ": reading failed after line " + std::to_string(line));
    ok = false;
  }
  if (!writer.finish(message)) {
    report(io, "load: " + o.file + ": " + message);
    return kExitFailed;
  }
  if (!file.close(message)) {
    report(io, "load: " + message);
    return kExitFailed;
  }
  io.out << "loaded " << writer.written() << " record" << (writer.written() == 1 ? "" : "s") << " into " << o.file;
  if (refused != 0) io.out << "; " << refused << " refused";
  if (stopped) io.out << "; stopped at the first refused record";
  io.out << "\n";
  return ok && refused == 0 ? kExitOk : kExitFailed;
}

}  // namespace kvnutil
