// kvnutil copy: every record of a file into a new file, with the same
// layout or another one (another block size, an added key). The new file
// holds only what the records need, so a copy also compacts.
#include <filesystem>

#include "kvfile32/error.h"
#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_facts.h"
#include "tools/kvnutil/layout_file.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_cursor.h"
#include "tools/kvnutil/record_writer.h"
#include "tools/kvnutil/reject_file.h"
#include "tools/kvnutil/replica.h"

namespace kvnutil {

int runCopy(Io& io, const CopyOptions& o) {
  const std::string sourcePath = libraryPath(o.source);
  if (sourcePath.empty()) {
    report(io, "copy: " + o.source + ": the library has no name for this path");
    return kExitUnusable;
  }
  FileFacts facts;
  std::string message;
  const int32_t read = readFileFacts(sourcePath, facts, message);
  if (read != kv::kOkay) {
    report(io, "copy: " + o.source + ": " + message + " (" + libraryError(read) + ")");
    return kExitUnusable;
  }
  const std::string password = passwordFrom(o.password);
  ToolLayout layout;
  if (o.layout.empty()) {
    layout = layoutOfFile(facts);
  } else {
    if (!readLayoutFile(o.layout, layout, message)) {
      report(io, "copy: " + message);
      return kExitUnusable;
    }
    // A protected layout that names no password takes the one given, or
    // else the source's own.
    if (!completePassword(layout, password.empty() ? facts.password : password, message)) {
      report(io, "copy: " + o.layout + ": " + message);
      return kExitUnusable;
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(o.destination, ec)) {
    report(io, "copy: " + o.destination + " already exists; kvnutil never replaces a file");
    return kExitFailed;
  }

  ScopedEnvironment sourceEnvironment;
  LibraryFile source;
  if (!source.open(sourceEnvironment.handle(), o.source, password, kOpenReadOnly, message)) {
    report(io, "copy: " + message);
    return kExitUnusable;
  }
  FileShape sourceShape;
  if (!shapeOf(source.handle(), sourceShape)) {
    report(io, "copy: " + o.source + ": " + lastLibraryError());
    return kExitUnusable;
  }
  RecordCursor cursor(source.handle(), sourceShape, Selection());
  if (!cursor.start(message)) {
    report(io, "copy: " + o.source + ": " + message);
    return kExitFailed;
  }

  const kv::LayoutResult made = makeFile(o.destination, layout);
  if (!made.ok()) {
    report(io, "copy: cannot create " + o.destination + ": " + made.message + " (" + libraryError(made.error) + ")");
    return o.layout.empty() ? kExitFailed : kExitUnusable;
  }
  int status = kExitOk;
  uint64_t copied = 0;
  uint64_t seen = 0;
  {
    ScopedEnvironment targetEnvironment;
    setSegmentLimit(targetEnvironment.handle(),
                    o.segmentMegabytes != 0 ? o.segmentMegabytes : segmentMegabytesOf(facts));
    LibraryFile target;
    const std::string targetPassword = layout.indexed ? std::string() : layout.keyed.protection.password;
    if (!target.open(targetEnvironment.handle(), o.destination, targetPassword, kOpenExclusive, message)) {
      report(io, "copy: " + message);
      return kExitFailed;
    }
    FileShape shape;
    shapeOf(target.handle(), shape);
    RecordWriter writer(target.handle(), shape, false, o.transaction);
    RejectFile rejects(o.destination + ".rejected.jsonl", sourceShape.record);
    Progress progress(io.err, io.progress, "copy");
    Record record;
    for (;;) {
      const int got = cursor.next(record, message);
      if (got < 0) {
        progress.finish();
        report(io, "copy: " + o.source + ": after " + std::to_string(seen) + " records: " + message);
        report(io, "copy: " + o.destination + " holds the records copied before; kvnutil check " + o.source +
                       " tells what is damaged");
        status = kExitFailed;
        break;
      }
      if (got == 0) break;
      ++seen;
      const int put = writer.put(record, message);
      if (put < 0) {
        progress.finish();
        report(io, "copy: " + o.destination + ": " + message);
        return kExitFailed;
      }
      if (put == 0) {
        progress.finish();
        rejects.add(record);
        report(io, "copy: record " + std::to_string(seen) + " (key \"" + escapeBytes(record.key) +
                       "\") not written: " + message);
        status = kExitFailed;
      }
      progress.update(writer.written(), facts.indexed ? facts.indexedHeader.highestRecord : facts.header.recordCount);
    }
    progress.finish();
    if (!writer.finish(message) || !target.close(message)) {
      report(io, "copy: " + o.destination + ": " + message);
      return kExitFailed;
    }
    copied = writer.written();
    if (rejects.count() > 0) {
      report(io, "copy: " + std::to_string(rejects.count()) + " records that the new file refused are in " +
                     rejects.path() + (rejects.failed() ? " (as far as it could be written)" : ""));
    }
  }
  if (!carryOverHeader(o.destination, facts, message)) {
    report(io, "copy: " + message);
    return kExitFailed;
  }
  source.close(message);
  io.out << "copied " << copied << " of " << seen << " record" << (seen == 1 ? "" : "s") << " from " << o.source
         << " to " << o.destination << " (" << layoutSummary(layout) << ")\n";
  return status;
}

}  // namespace kvnutil
