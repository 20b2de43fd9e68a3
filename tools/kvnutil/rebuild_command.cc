// kvnutil rebuild: makes a file whose keys (or counts, or block maps) are
// damaged sound again without losing a record.
//
// The records are found by a physical scan of the data, not through the
// key trees, which may be what is damaged. They go into a new file of the
// same layout, whose trees, maps and counts are therefore built afresh, and
// the new file then takes the old one's place. Throughout, the old file is
// open exclusively: another program that has it open makes the rebuild
// refuse to start, and none can open it while the rebuild runs.
//
// Files of keys only keep their records nowhere but in the primary key's
// tree; those are rebuilt from that tree, read in order, and a damaged
// primary key there ends the rebuild without a change.
#include <filesystem>

#include "kvfile32.h"
#include "kvfile32/check/record_scan.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/header_lock.h"
#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_facts.h"
#include "tools/kvnutil/layout_file.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_cursor.h"
#include "tools/kvnutil/record_spool.h"
#include "tools/kvnutil/record_writer.h"
#include "tools/kvnutil/reject_file.h"
#include "tools/kvnutil/replica.h"

namespace kvnutil {

namespace {

// Scan faults shown one by one; the rest are counted.
constexpr uint64_t kFaultsShown = 20;

struct ScanOutcome {
  uint64_t records = 0;
  uint64_t faults = 0;
  uint64_t brokenChains = 0;
  bool spoolFailed = false;
};

// The physical scan of the open file `handle` into the spool.
bool scanIntoSpool(Io& io, int32_t handle, uint64_t expected, RecordSpool& spool, ScanOutcome& outcome,
                   std::string& message) {
  Progress progress(io.err, io.progress, "rebuild: scan");
  kv::RecordScanVisitor visitor;
  visitor.record = [&](const kv::PhysicalRecord& r) {
    if (r.chainError != 0) {
      ++outcome.brokenChains;
      progress.finish();
      report(io, "rebuild: the record at " + std::to_string(r.address) +
                     " has a broken chain of pieces; it keeps the data before the break (" +
                     libraryError(r.chainError) + ")");
    }
    const size_t keyLength = static_cast<size_t>(r.keyAreaLength());
    if (!spool.add(r.keyArea(), keyLength, r.data.data(), r.data.size())) outcome.spoolFailed = true;
    ++outcome.records;
    progress.update(outcome.records, expected);
  };
  visitor.fault = [&](const kv::ScanFaultInfo& f) {
    ++outcome.faults;
    if (outcome.faults <= kFaultsShown) {
      progress.finish();
      report(io, "rebuild: damaged place at " + std::to_string(f.address) + ": " + f.message);
    }
  };
  // The scan reads the file's blocks itself: it needs the file selected,
  // its operation lock and its header lock (an exclusive open takes none
  // from other processes).
  const int32_t result = kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::HeaderLockScope lock(file);
    kv::scanRecordsPhysically(file, visitor);
    return 0;
  });
  progress.finish();
  if (result != 0) {
    message = "the scan failed: " + lastLibraryError();
    return false;
  }
  if (outcome.spoolFailed) {
    message = "the records found cannot be kept aside (disk full?)";
    return false;
  }
  return true;
}

// The records of a file of keys only, from its primary key.
bool readKeysIntoSpool(int32_t handle, RecordSpool& spool, ScanOutcome& outcome, std::string& message) {
  FileShape shape;
  if (!shapeOf(handle, shape)) {
    message = lastLibraryError();
    return false;
  }
  RecordCursor cursor(handle, shape, Selection());
  if (!cursor.start(message)) return false;
  Record record;
  for (;;) {
    const int got = cursor.next(record, message);
    if (got < 0) {
      message = "the primary key cannot be read to its end (" + message +
                "); a file of keys only keeps its records there and nowhere else";
      return false;
    }
    if (got == 0) return true;
    if (!spool.add(reinterpret_cast<const uint8_t*>(record.key.data()), record.key.size(), nullptr, 0)) {
      message = "the records found cannot be kept aside (disk full?)";
      return false;
    }
    ++outcome.records;
  }
}

}  // namespace

int runRebuild(Io& io, const RebuildOptions& o) {
  const std::string path = libraryPath(o.file);
  if (path.empty()) {
    report(io, "rebuild: " + o.file + ": the library has no name for this path");
    return kExitUnusable;
  }
  FileFacts facts;
  std::string message;
  const int32_t read = readFileFacts(path, facts, message);
  if (read != kv::kOkay) {
    report(io, "rebuild: " + o.file + ": " + message + " (" + libraryError(read) + ")");
    return kExitUnusable;
  }
  if (facts.indexed) {
    report(io, "rebuild: " + o.file + ": an indexed file has no keys to rebuild");
    return kExitUnusable;
  }
  const std::string newFile = o.file + ".kvnutil-new";
  const std::string spoolFile = o.file + ".kvnutil-scan";
  std::error_code ec;
  if (std::filesystem::exists(newFile, ec)) {
    report(io, "rebuild: " + newFile + " is in the way (left by an earlier rebuild?); move it elsewhere first");
    return kExitFailed;
  }

  // What the primary key holds, to be compared with what the scan finds:
  // entries for records that the scan does not find are records that may
  // lie where the scan cannot read them.
  int64_t primaryEntries = -1;
  if (facts.header.maxRecordLength != 0) {
    kv::CheckOptions checkOptions;
    checkOptions.password = passwordFrom(o.password);
    checkOptions.maxViolations = 0;
    const kv::CheckReport checked = kv::checkFile(path, checkOptions);
    if (checked.error == 0) primaryEntries = checked.counts.keyEntries[0];
  }

  ScopedEnvironment environment;
  LibraryFile old;
  if (!old.open(environment.handle(), o.file, passwordFrom(o.password), kOpenExclusive | kOpenReadOnly, message)) {
    report(io, "rebuild: " + message);
    return kExitFailed;
  }
  RecordSpool spool;
  if (!spool.create(spoolFile)) {
    report(io, "rebuild: " + spoolFile + ": cannot be created");
    return kExitFailed;
  }
  ScanOutcome scan;
  const bool keysOnly = facts.header.maxRecordLength == 0;
  const bool scanned = keysOnly ? readKeysIntoSpool(old.handle(), spool, scan, message)
                                : scanIntoSpool(io, old.handle(), facts.header.recordCount, spool, scan, message);
  if (!scanned || !spool.rewind()) {
    report(io, "rebuild: " + o.file + ": " + (scanned ? "the records found cannot be read back" : message) +
                   "; the file is unchanged");
    return kExitFailed;
  }
  if (scan.faults > kFaultsShown) {
    report(io, "rebuild: ... " + std::to_string(scan.faults - kFaultsShown) + " more damaged places");
  }

  const bool missing = primaryEntries > static_cast<int64_t>(scan.records);
  if ((scan.faults > 0 || missing) && !o.force) {
    // Records may lie in places the scan could not read: the old file
    // stays, so that nothing is lost without the user's say.
    const std::string why =
        scan.faults > 0 ? "the scan met " + std::to_string(scan.faults) + " damaged places where records may be lost"
                        : "the primary key names " + std::to_string(primaryEntries) + " records, the scan found " +
                              std::to_string(scan.records);
    report(io, "rebuild: " + why + "; " + o.file + " is unchanged; run again with --force to rebuild it with the " +
                   std::to_string(scan.records) + " records found");
    return kExitFailed;
  }
  ToolLayout layout = layoutOfFile(facts);
  const kv::LayoutResult made = makeFile(newFile, layout);
  if (!made.ok()) {
    report(io, "rebuild: cannot create " + newFile + " like " + o.file + ": " + made.message + " (" +
                   libraryError(made.error) + ")" +
                   (made.message.compare(0, 6, "path: ") == 0 ? "" : "; the file's own description is damaged"));
    return kExitFailed;
  }
  uint64_t written = 0;
  uint64_t refused = 0;
  std::string rejectPath;
  {
    ScopedEnvironment newEnvironment;
    setSegmentLimit(newEnvironment.handle(), segmentMegabytesOf(facts));
    LibraryFile rebuilt;
    if (!rebuilt.open(newEnvironment.handle(), newFile, layout.keyed.protection.password, kOpenExclusive, message)) {
      report(io, "rebuild: " + message);
      removeFileAndSegments(newFile, 31);
      return kExitFailed;
    }
    FileShape shape;
    shapeOf(rebuilt.handle(), shape);
    RecordWriter writer(rebuilt.handle(), shape, false, kBulkTransaction);
    RejectFile rejects(o.file + ".rejected.jsonl", shape.record);
    rejectPath = rejects.path();
    Progress progress(io.err, io.progress, "rebuild: keys");
    Record record;
    int got;
    while ((got = spool.next(record)) > 0) {
      const int put = writer.put(record, message);
      if (put < 0) break;
      if (put == 0) {
        progress.finish();
        report(io, "rebuild: a record with key \"" + escapeBytes(record.key) + "\" cannot be written: " + message);
        if (!rejects.add(record)) {
          report(io, "rebuild: " + rejects.path() + " cannot be written; the file is unchanged");
          rebuilt.close(message);
          removeFileAndSegments(newFile, 31);
          return kExitFailed;
        }
      }
      progress.update(writer.written(), scan.records);
    }
    progress.finish();
    if (got < 0 || !writer.finish(message) || !rebuilt.close(message)) {
      report(io, "rebuild: " + newFile + ": " + (got < 0 ? "the records found cannot be read back" : message) +
                     "; the file is unchanged");
      removeFileAndSegments(newFile, 31);
      return kExitFailed;
    }
    written = writer.written();
    refused = rejects.count();
  }
  if (!carryOverHeader(newFile, facts, message)) {
    report(io, "rebuild: " + message + "; the file is unchanged");
    removeFileAndSegments(newFile, 31);
    return kExitFailed;
  }
  // The old file's place: it must be closed before it can be renamed (no
  // program could open it while it was open exclusively).
  old.close(message);
  if (!replaceFile(o.file, facts.header.lastSegment, newFile, segmentFileCount(newFile), o.keepOld, message)) {
    report(io, "rebuild: " + message);
    return kExitFailed;
  }
  io.out << "rebuilt " << o.file << ": " << written << " record" << (written == 1 ? "" : "s") << " found in the "
         << (keysOnly ? "primary key" : "data") << " (the header counted " << facts.header.recordCount << ")";
  if (refused != 0) io.out << "; " << refused << " refused, kept in " << rejectPath;
  if (o.keepOld) io.out << "; the old file is " << o.file << ".old";
  io.out << "\n";
  return refused == 0 && scan.brokenChains == 0 ? kExitOk : kExitFailed;
}

}  // namespace kvnutil
