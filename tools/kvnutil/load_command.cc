// kvnutil load: inserts (or writes) records from a dump into a file.
//
// The phases: the file's facts and password (startWork), the open of the
// file and of the input, the write of the records, and the end, which
// reports what the file holds now. The work stops at the first failure of
// the file itself (a full disk) or at a stop signal, with the open
// transaction rolled back or finished and the file closed.
#include <filesystem>
#include <memory>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_shape.h"
#include "tools/kvnutil/interruptible_input.h"
#include "tools/kvnutil/message_cap.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_writer.h"
#include "tools/kvnutil/stop_signal.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

namespace {

// The file open for the load, with its shape. kExitOk or the status after a
// message.
int openTarget(Io& io, const LoadOptions& o, const WorkStart& start, ScopedEnvironment& environment,
               LibraryFile& file, FileShape& shape) {
  std::string message;
  if (o.segmentMegabytes != 0 && !setSegmentLimit(environment.handle(), o.segmentMegabytes)) {
    report(io, "load: --segment-mb: " + lastLibraryError());
    return kExitUnusable;
  }
  if (!file.open(environment.handle(), o.file, start.password, o.exclusive ? kOpenExclusive : 0, message)) {
    report(io, "load: " + message);
    return kExitUnusable;
  }
  if (!shapeOf(file.handle(), shape)) {
    report(io, "load: " + o.file + ": " + lastLibraryError());
    return kExitUnusable;
  }
  if (shape.readOnly) {
    report(io, "load: " + o.file + ": the library opened the file for reading only");
    return kExitUnusable;
  }
  if (o.write && shape.duplicatePrimary) {
    // There a write replaces the current record, whatever its key.
    report(io, "load: " + o.file + ": --write: the primary key allows duplicates, so records can only be inserted");
    return kExitUnusable;
  }
  return kExitOk;
}

struct LoadInput {
  std::string name;  // "standard input" or the file's name
  std::unique_ptr<InterruptibleInput> file;
  uint64_t size = 0;  // bytes, 0 unknown
};

int openInput(Io& io, const LoadOptions& o, LoadInput& input) {
  const bool fromStandardInput = o.input.empty() || o.input == "-";
  input.name = fromStandardInput ? std::string("standard input") : o.input;
  if (fromStandardInput) return kExitOk;
  input.file = std::make_unique<InterruptibleInput>(o.input);
  if (!*input.file) {
    report(io, "load: " + o.input + ": cannot be read");
    return kExitUnusable;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(o.input, ec);
  if (!ec) input.size = size;
  return kExitOk;
}

struct LoadOutcome {
  uint64_t refused = 0;
  bool stoppedOnRefusal = false;
  bool failed = false;  // the file failed: `failure` says where and why
  std::string failure;
  int signal = 0;
  uint64_t line = 0;
};

// The write: every record of the input into the file, until the input
// ends, the file fails, a stop signal arrives or (--stop-on-error) a record
// is refused.
LoadOutcome writeRecords(Io& io, const LoadOptions& o, const FileShape& shape, RecordInput& input,
                         const std::string& inputName, uint64_t inputSize, RecordWriter& writer) {
  LoadOutcome outcome;
  MessageCap refusals(io, "load");
  Progress progress(io.err, io.progress, "load");
  std::string text;
  std::string message;
  Record record;
  while (!outcome.stoppedOnRefusal) {
    if ((outcome.signal = stopSignal()) != 0) break;
    if (!input.next(text, outcome.line)) {
      outcome.signal = stopSignal();
      break;
    }
    const std::string where = inputName + " line " + std::to_string(outcome.line);
    int put = 0;
    if (parseRecord(text, o.format, shape.record, record, message)) put = writer.put(record, message);
    if (put < 0) {
      progress.finish();
      outcome.failure = where + ": " + writeFailureText(o.file, writer.failedError(), message);
      outcome.failed = true;
      break;
    }
    if (put == 0) {
      progress.finish();
      refusals.add(where, message);
      ++outcome.refused;
      outcome.stoppedOnRefusal = o.stopOnError;
    }
    progress.update(writer.written(), 0, input.bytesRead(), inputSize);
  }
  progress.finish();
  refusals.summarise();
  return outcome;
}

}  // namespace

int runLoad(Io& io, const LoadOptions& o) {
  WorkStart start;
  int status = startWork(io, "load", o.file, o.password, Work::Writing, start);
  if (status != kExitOk) return status;
  const int64_t before = recordsInFile(start.path);
  ScopedEnvironment environment;
  LibraryFile file;
  FileShape shape;
  if ((status = openTarget(io, o, start, environment, file, shape)) != kExitOk) return status;
  LoadInput inputFile;
  if ((status = openInput(io, o, inputFile)) != kExitOk) return status;
  const bool fromStandardInput = o.input.empty() || o.input == "-";
  RecordInput input(fromStandardInput ? io.in : *inputFile.file, o.format);

  std::string message;
  LoadOutcome outcome;
  uint64_t written = 0;
  {
    RecordWriter writer(file.handle(), shape, o.write, o.transaction);
    outcome = writeRecords(io, o, shape, input, inputFile.name, inputFile.size, writer);
    // A stop signal finishes the batch that is open: its records are whole.
    if (!outcome.failed && !writer.finish(message)) {
      outcome.failure = writeFailureText(o.file, writer.failedError(), message);
      outcome.failed = true;
    }
    written = writer.written();
  }
  const bool closed = file.close(message);
  if (!closed) report(io, "load: " + message);
  // What the file holds is what counts: read it back from its header. A
  // load that only inserts stored as many records as the count grew by.
  const int64_t after = recordsInFile(start.path);
  const std::string holds = after >= 0 ? "; the file holds " + std::to_string(after) + " records" : std::string();
  if (outcome.signal != 0 || outcome.failed || !closed) {
    const int64_t stored = o.write || before < 0 || after < before ? static_cast<int64_t>(written) : after - before;
    // One line: the cause, and what the file holds after it.
    const std::string cause = outcome.failed ? o.file + ": " + outcome.failure + "; " : std::string();
    report(io, "load: " + cause + "stopped after " + std::to_string(stored) + " records" +
                   (outcome.signal != 0 ? " (signal " + std::to_string(outcome.signal) + ")" : std::string()) + holds);
    return outcome.signal != 0 ? stopStatus(outcome.signal) : kExitUnusable;
  }
  if (input.failed()) {
    report(io, "load: " + inputFile.name + ": reading failed after line " + std::to_string(outcome.line));
  }
  io.out << "loaded " << written << " record" << (written == 1 ? "" : "s") << " into " << o.file;
  if (outcome.refused != 0) io.out << "; " << outcome.refused << " refused";
  if (outcome.stoppedOnRefusal) io.out << "; stopped at the first refused record";
  io.out << "\n";
  return input.failed() ? kExitUnusable : outcome.refused == 0 ? kExitOk : kExitFailed;
}

}  // namespace kvnutil
