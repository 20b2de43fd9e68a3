/*
 * Builds a complete data file under a temporary name and then swaps it in, as two separate calls.
 * buildNewFile creates the file, has fillNewFile pull records from the source into it, carries the
 * old header over when there is one, and checks the result; placeNewFile then sets the owner and
 * moves the file. The fill hands back a stop signal or a failed source in NewFileResult, not in
 * its status, so that buildNewFile can tell them from a failed write.
 */
#include "tools/kvnutil/new_file.h"

#include <filesystem>

#include "kvfile32/check/structure_check.h"
#include "kvfile32/error.h"
#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/file_shape.h"
#include "tools/kvnutil/message_cap.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_writer.h"
#include "tools/kvnutil/reject_file.h"
#include "tools/kvnutil/replica.h"
#include "tools/kvnutil/stop_signal.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

namespace {

// What a stop leaves of the target: the file it was, or none.
std::string untouched(const std::string& target) {
  // With an error code the query does not throw; a target that cannot be looked up counts as not
  // made.
  std::error_code ec;
  return target + (std::filesystem::exists(target, ec) ? " is unchanged" : " is not made");
}

// Opens the new file, writes every record of the source into it and closes
// it. kExitOk, or the status after a message.
int fillNewFile(Io& io, const NewFileJob& job, const RecordSource& source, NewFileResult& result) {
  const std::string where = job.command + ": ";
  // Declared before the target file, so it is destroyed after it.
  ScopedEnvironment environment;
  setSegmentLimit(environment.handle(), job.segmentMegabytes);
  LibraryFile target;
  std::string message;
  const std::string password = job.layout.indexed ? std::string() : job.layout.keyed.protection.password;
  if (!target.open(environment.handle(), result.path, password, kOpenExclusive, message)) {
    report(io, where + message);
    return kExitUnusable;
  }
  FileShape shape;
  shapeOf(target.handle(), shape);
  RecordWriter writer(target.handle(), shape, false, job.perTransaction);
  RejectFile rejects(job.rejectPath, job.rejectShape);
  MessageCap refusals(io, job.command);
  Progress progress(io.err, io.progress, job.command);
  Record record;
  int status = kExitOk;
  for (;;) {
    // Asked before a record is taken, so none is read from the source and then dropped. The status
    // stays kExitOk, and buildNewFile makes the exit status from the signal.
    if (stopSignal() != 0) {
      result.signal = stopSignal();
      break;
    }
    const int got = source(record, message);
    if (got < 0) {
      progress.finish();
      // The status stays kExitOk here too: the records so far are finished and checked, and the
      // caller decides what to do with them.
      result.sourceFailed = true;
      report(io, where + "after " + std::to_string(result.seen) + " records: " + message);
      break;
    }
    if (got == 0) break;
    ++result.seen;
    const int put = writer.put(record, message);
    if (put < 0) {
      progress.finish();
      report(io, where + job.target + ": " + writeFailureText(result.path, writer.failedError(), message) +
                     "; stopped after " + std::to_string(writer.written()) + " records; " + untouched(job.target));
      status = kExitUnusable;
      break;
    }
    if (put == 0) {
      progress.finish();
      // The record's number and key belong to the place, not to the cause: in the cause they would
      // make each text different, and MessageCap could not group them.
      refusals.add("record " + std::to_string(result.seen) + " (key \"" + escapeBytes(record.key) + "\")",
                   "not written: " + message);
      // A refused record that cannot be kept aside would be lost, so the work ends here.
      if (!rejects.add(record)) {
        report(io, where + rejects.path() + " cannot be written; " + untouched(job.target));
        status = kExitUnusable;
        break;
      }
    }
    progress.update(writer.written(), job.expected);
  }
  progress.finish();
  refusals.summarise();
  // A batch still open is committed (a stop signal, an early end of the
  // source) or, when the work failed, the file is removed anyway.
  if (!writer.finish(message) && status == kExitOk) {
    report(io, where + job.target + ": " + writeFailureText(result.path, writer.failedError(), message) +
                   "; " + untouched(job.target));
    status = kExitUnusable;
  }
  result.written = writer.written();
  result.refused = rejects.count();
  // The close stands first in the condition, so it runs after a failure as well; its own error is
  // reported only when nothing failed before.
  if (!target.close(message) && status == kExitOk) {
    report(io, where + message);
    status = kExitUnusable;
  }
  if (status == kExitOk && result.refused > 0) {
    report(io, where + std::to_string(result.refused) + " records that the new file refused are in " +
                   rejects.path() + (rejects.failed() ? " (as far as it could be written)" : ""));
  }
  return status;
}

}  // namespace

std::string newFileName(const std::string& target) { return target + ".kvnutil-new"; }

int buildNewFile(Io& io, const NewFileJob& job, const RecordSource& source, NewFileResult& result) {
  const std::string where = job.command + ": ";
  result = NewFileResult();
  result.path = newFileName(job.target);
  std::error_code ec;
  // A file found here is left alone: the return comes before removeNew is set up, which would
  // delete it.
  if (std::filesystem::exists(result.path, ec)) {
    report(io, where + result.path + " is in the way (left by an earlier run?); move it elsewhere first");
    return kExitUnusable;
  }
  const kv::LayoutResult made = makeFile(result.path, job.layout);
  if (!made.ok()) {
    // The creator fails with error 1 or 19 only for the file itself; every
    // other number names a layout member.
    if (made.error == kv::kErrCantOpen || made.error == kv::kErrWrite) {
      const std::string cause = createFailureCause(result.path);
      report(io, where + "cannot create " + result.path + ": " + (cause.empty() ? "the host refuses it" : cause) +
                     " (" + libraryError(made.error) + ")");
      return kExitUnusable;
    }
    // A rebuild takes the layout from the old file, so a refused layout member points to that
    // file's description.
    report(io, where + "cannot create " + result.path + ": " + made.message + " (" + libraryError(made.error) + ")" +
               (job.old == nullptr ? "" : "; the file's own description is damaged"));
    return kExitUnusable;
  }
  // Done before the fill, while the file holds no records yet.
  makePrivate(result.path);
  auto removeNew = [&]() { removeFileAndSegments(result.path, kMaxSegmentFiles); };
  int status = fillNewFile(io, job, source, result);
  if (status == kExitOk && result.signal != 0) {
    report(io, where + "stopped after " + std::to_string(result.seen) + " records (signal " +
                   std::to_string(result.signal) + "); " + untouched(job.target));
    status = stopStatus(result.signal);
  }
  std::string message;
  // Runs after the fill has closed the file and before the check, so that the check also covers
  // the header bytes carried over.
  if (status == kExitOk && job.old != nullptr && !carryOverHeader(result.path, *job.old, message)) {
    report(io, where + message + "; " + untouched(job.target));
    status = kExitUnusable;
  }
  if (status == kExitOk) {
    kv::CheckOptions options;
    options.password = job.layout.indexed ? std::string() : job.layout.keyed.protection.password;
    // One violation is enough to refuse the file, and its text is the cause shown below.
    options.maxViolations = 1;
    const kv::CheckReport checked = kv::checkFile(libraryPath(result.path), options);
    if (checked.error != 0 || !checked.ok()) {
      const std::string why = checked.error != 0 ? libraryError(checked.error)
                              : checked.violations.empty()
                                  ? std::to_string(checked.violationCount) + " faults"
                                  : checked.violations.front().message;
      report(io, where + "the new file " + result.path + " does not check sound (" + why + "); " + untouched(job.target));
      status = kExitUnusable;
    }
  }
  // On success the file stays at result.path for placeNewFile, also when the source ended early.
  if (status != kExitOk) removeNew();
  return status;
}

// Ownership is settled on the main file and its segment files before the target is touched, so a
// refusal at that stage costs only the new file.
bool placeNewFile(const std::string& newPath, const std::string& target, int32_t targetSegments,
                  const FileOwner& like, bool keepOld, std::string& message) {
  const int32_t newSegments = segmentFileCount(newPath);
  std::string why;
  bool owned = giveOwner(newPath, like, why);
  // Segment files are numbered from 1: with two of them, the calls cover the main file, then 1 and
  // 2. A count of 0 or less skips the loop.
  for (int32_t s = 1; owned && s <= newSegments; ++s) owned = giveOwner(segmentFileName(newPath, s), like, why);
  if (!owned) {
    removeFileAndSegments(newPath, kMaxSegmentFiles);
    message = why + "; " + target + " is unchanged";
    return false;
  }
  return replaceFile(target, targetSegments, newPath, newSegments < 0 ? 0 : newSegments, keepOld, message);
}

}  // namespace kvnutil
