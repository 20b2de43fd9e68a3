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
//
// The phases: the file's facts and password (startWork), the scan of the
// old file into a spool, the write of the new file beside it
// (buildNewFile), and the swap, which keeps the old file's owner, group
// and mode.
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
#include "tools/kvnutil/host_file.h"
#include "tools/kvnutil/layout_file.h"
#include "tools/kvnutil/new_file.h"
#include "tools/kvnutil/progress.h"
#include "tools/kvnutil/record_cursor.h"
#include "tools/kvnutil/record_spool.h"
#include "tools/kvnutil/record_writer.h"
#include "tools/kvnutil/reject_file.h"
#include "tools/kvnutil/replica.h"
#include "tools/kvnutil/stop_signal.h"
#include "tools/kvnutil/work_start.h"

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

namespace {

// What the primary key holds, to be compared with what the scan finds:
// entries for records that the scan does not find are records that may lie
// where the scan cannot read them. -1 when it cannot be told.
int64_t primaryKeyEntries(const WorkStart& start) {
  if (start.facts.header.maxRecordLength == 0) return -1;
  kv::CheckOptions checkOptions;
  checkOptions.password = start.password;
  checkOptions.maxViolations = 0;
  const kv::CheckReport checked = kv::checkFile(start.path, checkOptions);
  return checked.error == 0 ? checked.counts.keyEntries[0] : -1;
}

// The scan: every record of the old file into the spool. kExitOk, or the
// status after a message (the file is then unchanged).
int scanOldFile(Io& io, const RebuildOptions& o, const WorkStart& start, int32_t handle, RecordSpool& spool,
                ScanOutcome& scan) {
  std::string message;
  const bool keysOnly = start.facts.header.maxRecordLength == 0;
  const bool scanned = keysOnly ? readKeysIntoSpool(handle, spool, scan, message)
                                : scanIntoSpool(io, handle, start.facts.header.recordCount, spool, scan, message);
  if (!scanned || !spool.rewind()) {
    report(io, "rebuild: " + o.file + ": " + (scanned ? "the records found cannot be read back" : message) +
                   "; the file is unchanged");
    return kExitUnusable;
  }
  if (scan.faults > kFaultsShown) {
    report(io, "rebuild: ... " + std::to_string(scan.faults - kFaultsShown) + " more damaged places");
  }
  if (stopSignal() != 0) {
    report(io, "rebuild: stopped after the scan found " + std::to_string(scan.records) + " records (signal " +
                   std::to_string(stopSignal()) + "); " + o.file + " is unchanged");
    return stopStatus(stopSignal());
  }
  return kExitOk;
}

// Whether the records found may go in: not when the scan met damaged places
// or found fewer records than the primary key names, unless --force.
int mayRebuild(Io& io, const RebuildOptions& o, const ScanOutcome& scan, int64_t primaryEntries) {
  const bool missing = primaryEntries > static_cast<int64_t>(scan.records);
  if ((scan.faults == 0 && !missing) || o.force) return kExitOk;
  // Records may lie in places the scan could not read: the old file stays,
  // so that nothing is lost without the user's say.
  const std::string why =
      scan.faults > 0 ? "the scan met " + std::to_string(scan.faults) + " damaged places where records may be lost"
                      : "the primary key names " + std::to_string(primaryEntries) + " records, the scan found " +
                            std::to_string(scan.records);
  report(io, "rebuild: " + why + "; " + o.file + " is unchanged; run again with --force to rebuild it with the " +
                 std::to_string(scan.records) + " records found");
  return kExitFailed;
}

}  // namespace

int runRebuild(Io& io, const RebuildOptions& o) {
  WorkStart start;
  int status = startWork(io, "rebuild", o.file, o.password, Work::Writing, start);
  if (status != kExitOk) return status;
  const FileFacts& facts = start.facts;
  if (facts.indexed) {
    report(io, "rebuild: " + o.file + ": an indexed file has no keys to rebuild");
    return kExitUnusable;
  }
  const int64_t primaryEntries = primaryKeyEntries(start);
  const FileOwner owner = ownerOf(o.file);

  ScopedEnvironment environment;
  LibraryFile old;
  std::string message;
  if (!old.open(environment.handle(), o.file, start.password, kOpenExclusive | kOpenReadOnly, message)) {
    report(io, "rebuild: " + message);
    return kExitUnusable;
  }
  const std::string spoolFile = o.file + ".kvnutil-scan";
  RecordSpool spool;
  if (!spool.create(spoolFile)) {
    report(io, "rebuild: " + spoolFile + ": cannot be created");
    return kExitUnusable;
  }
  // The spool holds the records: only the owner may read it.
  makePrivate(spoolFile);
  ScanOutcome scan;
  if ((status = scanOldFile(io, o, start, old.handle(), spool, scan)) != kExitOk) return status;
  if ((status = mayRebuild(io, o, scan, primaryEntries)) != kExitOk) return status;

  NewFileJob job;
  job.command = "rebuild";
  job.target = o.file;
  job.layout = layoutOfFile(facts);
  job.segmentMegabytes = segmentMegabytesOf(facts);
  job.perTransaction = kBulkTransaction;
  job.old = &facts;
  job.rejectPath = o.file + ".rejected.jsonl";
  job.rejectShape.fields = false;
  job.expected = scan.records;
  {
    FileShape oldShape;
    if (shapeOf(old.handle(), oldShape)) job.rejectShape = oldShape.record;
  }
  NewFileResult built;
  bool spoolBroken = false;
  status = buildNewFile(io, job,
                        [&](Record& r, std::string& m) {
                          const int got = spool.next(r);
                          if (got < 0) {
                            spoolBroken = true;
                            m = "the records found cannot be read back";
                          }
                          return got;
                        },
                        built);
  if (status == kExitOk && spoolBroken) {
    removeFileAndSegments(built.path, kMaxSegmentFiles);
    report(io, "rebuild: " + o.file + " is unchanged");
    status = kExitUnusable;
  }
  if (status != kExitOk) return status;
  // The old file's place: it must be closed before it can be renamed (no
  // program could open it while it was open exclusively).
  old.close(message);
  if (!placeNewFile(built.path, o.file, facts.header.lastSegment, owner, o.keepOld, message)) {
    report(io, "rebuild: " + message);
    return kExitUnusable;
  }
  const bool keysOnly = facts.header.maxRecordLength == 0;
  io.out << "rebuilt " << o.file << ": " << built.written << " record" << (built.written == 1 ? "" : "s")
         << " found in the " << (keysOnly ? "primary key" : "data") << " (the header counted "
         << facts.header.recordCount << ")";
  if (built.refused != 0) io.out << "; " << built.refused << " refused, kept in " << job.rejectPath;
  if (o.keepOld) io.out << "; the old file is " << o.file << ".old";
  io.out << "\n";
  return built.refused == 0 && scan.brokenChains == 0 ? kExitOk : kExitFailed;
}

}  // namespace kvnutil
