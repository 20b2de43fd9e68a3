// kvnutil copy: every record of a file into a new file, with the same
// layout or another one (another block size, an added key). The new file
// holds only what the records need, so a copy also compacts.
//
// The phases: the source's facts and password (startWork), the new file's
// layout, the read of the source and the write of the new file beside the
// destination (buildNewFile), and the move into the destination's place.
#include <filesystem>

#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/new_file.h"
#include "tools/kvnutil/record_cursor.h"
#include "tools/kvnutil/replica.h"
#include "tools/kvnutil/stop_signal.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

namespace {

// The new file's layout: the source's, or the one given. kExitOk or the
// status after a message.
int destinationLayout(Io& io, const CopyOptions& o, const WorkStart& source, ToolLayout& layout) {
  std::string message;
  if (o.layout.empty()) {
    layout = layoutOfFile(source.facts);
    return kExitOk;
  }
  if (!readLayoutFile(o.layout, layout, message)) {
    report(io, "copy: " + message);
    return kExitUnusable;
  }
  // A protected layout that names no password takes the one given, or
  // else the source's own.
  if (!completePassword(layout, source.password.empty() ? source.facts.password : source.password, message)) {
    report(io, "copy: " + o.layout + ": " + message);
    return kExitUnusable;
  }
  return kExitOk;
}

// What the destination is now: nothing, or (with --replace) a data file
// whose owner and mode the copy takes over. kExitOk or the status after a
// message.
int destinationNow(Io& io, const CopyOptions& o, const WorkStart& source, FileOwner& like, int32_t& segments) {
  std::error_code ec;
  segments = 0;
  like = ownerForCopy(ownerOf(o.source));
  if (!std::filesystem::exists(o.destination, ec)) {
    // The library would replay a journal left under the name into the copy.
    if (std::filesystem::exists(journalFileName(o.destination), ec)) {
      report(io, "copy: " + journalFileName(o.destination) + " is in the way (the journal of a file that is gone)");
      return kExitUnusable;
    }
    return kExitOk;
  }
  if (!o.replace) {
    report(io, "copy: " + o.destination + " already exists; give --replace to replace it");
    return kExitUnusable;
  }
  if (std::filesystem::equivalent(o.destination, o.source, ec)) {
    report(io, "copy: " + o.destination + " is the source itself");
    return kExitUnusable;
  }
  WorkStart destination;
  const int started = startWork(io, "copy", o.destination, source.password, Work::Writing, destination);
  if (started != kExitOk) return started;
  like = ownerOf(o.destination);
  segments = destination.facts.indexed ? 0 : destination.facts.header.lastSegment;
  return kExitOk;
}

}  // namespace

int runCopy(Io& io, const CopyOptions& o) {
  watchStopSignals();
  WorkStart start;
  int status = startWork(io, "copy", o.source, o.password, Work::Reading, start);
  if (status != kExitOk) return status;
  ToolLayout layout;
  if ((status = destinationLayout(io, o, start, layout)) != kExitOk) return status;
  FileOwner like;
  int32_t destinationSegments = 0;
  if ((status = destinationNow(io, o, start, like, destinationSegments)) != kExitOk) return status;

  ScopedEnvironment sourceEnvironment;
  LibraryFile source;
  std::string message;
  if (!source.open(sourceEnvironment.handle(), o.source, start.password, kOpenReadOnly, message)) {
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
    return kExitUnusable;
  }

  NewFileJob job;
  job.command = "copy";
  job.target = o.destination;
  job.layout = layout;
  job.segmentMegabytes = o.segmentMegabytes != 0 ? o.segmentMegabytes : segmentMegabytesOf(start.facts);
  job.perTransaction = o.transaction;
  job.old = &start.facts;
  job.rejectPath = o.destination + ".rejected.jsonl";
  job.rejectShape = sourceShape.record;
  job.expected = start.facts.indexed ? start.facts.indexedHeader.highestRecord : start.facts.header.recordCount;
  NewFileResult built;
  status = buildNewFile(io, job, [&](Record& r, std::string& m) { return cursor.next(r, m); }, built);
  if (status != kExitOk) return status;
  source.close(message);

  if (!placeNewFile(built.path, o.destination, destinationSegments, like, false, message)) {
    report(io, "copy: " + message);
    return kExitUnusable;
  }
  io.out << "copied " << built.written << " of " << built.seen << " record" << (built.seen == 1 ? "" : "s")
         << " from " << o.source << " to " << o.destination << " (" << layoutSummary(layout) << ")\n";
  if (built.sourceFailed) {
    report(io, "copy: " + o.destination + " holds the records read before; kvnutil check " + o.source +
                   " tells what is damaged");
  }
  return built.sourceFailed || built.refused > 0 ? kExitFailed : kExitOk;
}

}  // namespace kvnutil
