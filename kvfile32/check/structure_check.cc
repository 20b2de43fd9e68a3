// The structure check: opening the file on its own, the order of the
// checks, the header, indexed files, and the report.
#include "kvfile32/check/structure_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/check/structure_check_state.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/thread_state.h"
#include "platform/file.h"

namespace kv {

// --- Shared state -------------------------------------------------------------

void CheckState::add(CheckKind kind, int32_t address, int32_t key, const std::string& message) {
  // Violations past the limit are still counted, so describeReport can tell how many were left
  // out: with a limit of 100 and 120 found, it adds "... and 20 more".
  ++report.violationCount;
  if (report.violations.size() < maxViolations_) report.violations.push_back(CheckViolation{kind, address, key, message});
}

std::string CheckState::text(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text would have had, not what it stored. A text of 600
  // characters is therefore cut to the 511 that fit beside the closing zero.
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return std::string();
  return std::string(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Keeps the types the scan met, for blockType to look up. Files without data blocks use one list
// of address and type; the others use one table per segment, indexed by the block's position.
void CheckState::noteBlock(int32_t address, int32_t type) {
  if (!hasDataBlocks(file)) {
    slotFileTypes_.emplace_back(address, static_cast<int16_t>(type));
    return;
  }
  BlockLocation where;
  // An address that cannot be located is dropped, and blockType answers -2 for it.
  if (locateBlock(static_cast<uint32_t>(address), file.blockSize, true, where) != kOkay) return;
  const size_t segment = static_cast<size_t>(where.segment);
  // With 4096-byte blocks, an offset 8192 bytes past the first block gives index 2.
  const size_t index = static_cast<size_t>((where.offset - kFirstBlockOffset) / file.blockSize);
  if (segmentTypes_.size() <= segment) segmentTypes_.resize(segment + 1);
  std::vector<int16_t>& types = segmentTypes_[segment];
  // Places skipped on the way to this index are filled with -2, so they read as blocks the scan
  // did not meet.
  if (types.size() <= index) types.resize(index + 1, -2);
  types[index] = static_cast<int16_t>(type);
}

// Answers from what the scan noted, without reading the file, so before the scan it finds nothing.
// The result is the type byte, -1 for an unreadable block, or -2 where no block starts.
int32_t CheckState::blockType(int32_t address) const {
  if (!hasDataBlocks(file)) {
    // The scan meets the blocks of such a file in address order.
    const auto it = std::lower_bound(slotFileTypes_.begin(), slotFileTypes_.end(), std::make_pair(address, static_cast<int16_t>(INT16_MIN)));
    return it != slotFileTypes_.end() && it->first == address ? it->second : -2;
  }
  BlockLocation where;
  // The low eight bits of an address hold a slot number, so an address with any of them set is not
  // the start of a block.
  if ((address & 0xFF) != 0 || locateBlock(static_cast<uint32_t>(address), file.blockSize, true, where) != kOkay) {
    return -2;
  }
  const size_t segment = static_cast<size_t>(where.segment);
  const size_t index = static_cast<size_t>((where.offset - kFirstBlockOffset) / file.blockSize);
  if (segment >= segmentTypes_.size() || index >= segmentTypes_[segment].size()) return -2;
  return segmentTypes_[segment][index];
}

// Makes a key printable, using at most limit bytes. The bytes 41 42 00 become \x41B\x00, and with
// a limit of 2 they become \x41B followed by three dots.
std::string keyText(const uint8_t* key, int32_t keySize, int32_t limit) {
  std::string s;
  const int32_t n = std::min(keySize, limit);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t c = key[i];
    // The first byte is written in hex even when it is printable. A backslash is written in hex
    // too, so it cannot be taken for the start of an escape.
    if (i > 0 && c >= 0x20 && c < 0x7F && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      s += CheckState::text("\\x%02X", c);
    }
  }
  if (n < keySize) s += "...";
  return s;
}

// --- The header ---------------------------------------------------------------

void checkHeader(CheckState& st) {
  OpenFile& f = st.file;
  const uint8_t* h = f.header;
  if ((h[kHdrFlagsB] & kFlagBCommitWriting) != 0) {
    st.add(CheckKind::kHeader, 0, -1,
           "a commit did not finish writing this file (flags B bit 5 is set): blocks may be half written");
  }
  const uint32_t maxRecords = getBE32(h + kHdrMaxRecords);
  const uint32_t recordCount = getBE32(h + kHdrRecordCount);
  // A maximum of 0 sets no limit.
  if (maxRecords != 0 && recordCount > maxRecords) {
    st.add(CheckKind::kHeader, 0, -1,
           CheckState::text("recordCount %u is above maxRecords %u", recordCount, maxRecords));
  }
  if (!hasDataBlocks(f)) {
    if (h[kHdrLastSegment] != 0) {
      st.add(CheckKind::kHeader, 0, -1,
             CheckState::text("lastSegment is %d in a file without data blocks", h[kHdrLastSegment]));
    }
    const uint32_t end = getBE32(h + kHdrEndAddress);
    // Both sides are unsigned, so a damaged address with its top bit set is above the end and not
    // a negative number.
    if (end < static_cast<uint32_t>(kFirstBlockOffset) || end > static_cast<uint32_t>(kMaxFileEnd)) {
      st.add(CheckKind::kHeader, static_cast<int32_t>(end), -1,
             CheckState::text("endAddress %u lies outside the file's blocks", end));
    }
  }
}

namespace {

// Indexed files hold numbered records of one length and nothing else to
// check but that the file has room for the records its header counts.
void checkIndexedFile(CheckState& st) {
  OpenFile& f = st.file;
  CheckCounts& counts = st.report.counts;
  counts.indexed = true;
  const int64_t length = f.maxRecordLength;
  const uint32_t highest = getBE32(f.header + kIdxHighestRecord);
  const uint32_t limit = getBE32(f.header + kIdxMaxRecords);
  counts.records = highest;
  // Returns before the division below, which needs a length above 0.
  if (length <= 0) {
    st.add(CheckKind::kHeader, 0, -1, "the record length is 0");
    return;
  }
  const int64_t fileLength = kvp::fileLength(f.fd);
  // A partly written last record does not count: 1050 bytes after the file head hold 10 whole
  // records of 100 bytes. A file shorter than the head holds none.
  const int64_t whole = fileLength < kFileHeadSize ? 0 : (fileLength - kFileHeadSize) / length;
  if (whole < static_cast<int64_t>(highest)) {
    st.add(CheckKind::kRecordCount, 0, -1,
           CheckState::text("the header counts %u records, but the file holds %lld whole records", highest,
                            static_cast<long long>(whole)));
  }
  if (limit != 0 && highest > limit) {
    st.add(CheckKind::kHeader, 0, -1,
           CheckState::text("the record count %u is above the file's limit of %u records", highest, limit));
  }
}

// The order matters. The trees come first, because records are matched against their entries. The
// scan follows and supplies the block types and sorted lists for the space checks. checkLostBlocks
// comes last, since it judges by what the others reached.
void runChecks(CheckState& st) {
  if (isIndexedFile(st.file)) {
    checkIndexedFile(st);
    return;
  }
  checkHeader(st);
  checkKeyTrees(st);
  checkRecords(st);
  checkRecordAccounting(st);
  if (hasDataBlocks(st.file)) {
    checkBlockMaps(st);
  } else {
    checkFreeChains(st);
  }
  checkDictionary(st);
  checkLostBlocks(st);
}

// The calling thread's library state, put back as it was when the check
// ends: the check is no operation of the caller's.
struct SavedThreadState {
  explicit SavedThreadState(ThreadState& ts)
      : ts_(ts), environment_(ts.currentEnvironment), file_(ts.currentFile), error_(ts.errorNumber) {}
  ~SavedThreadState() {
    ts_.currentEnvironment = environment_;
    ts_.currentFile = file_;
    ts_.errorNumber = error_;
  }
  // A copy would put the saved state back a second time, at a moment of its own.
  SavedThreadState(const SavedThreadState&) = delete;
  SavedThreadState& operator=(const SavedThreadState&) = delete;

 private:
  ThreadState& ts_;
  Environment* environment_;
  OpenFile* file_;
  int32_t error_;
};

// Used when there is no CheckState to add through, or when its checks were cut short. The entry is
// added whatever the limit on violations is, so the reason for the failure is always in the list.
void failed(CheckReport& report, int32_t error, const std::string& what) {
  report.error = error;
  ++report.violationCount;
  report.violations.push_back(CheckViolation{
      CheckKind::kFile, 0, -1, CheckState::text("%s: error %d (%s)", what.c_str(), error, errorText(error))});
}

}  // namespace

CheckReport checkFile(const std::string& path) { return checkFile(path, CheckOptions()); }

CheckReport checkFile(const std::string& path, const CheckOptions& options) {
  CheckReport report;
  ThreadState* ts = threadState();
  if (ts == nullptr) {
    failed(report, kErrNoMemory, "the library's thread state cannot be created");
    return report;
  }
  // Saved before the library is called and put back only on return, so the errors below can still
  // be read from the thread state while the report is written.
  SavedThreadState saved(*ts);
  const int32_t env = KVK_AllocEnv();
  if (env <= 0) {
    // Should the library have left no error number, the report still gets one that is not 0.
    failed(report, ts->errorNumber != 0 ? ts->errorNumber : kErrNoMemory, "no environment for the check");
    return report;
  }
  // An empty password is passed as a null pointer with length 0.
  const char* password = options.password.empty() ? nullptr : options.password.c_str();
  const int32_t handle = KVK_OpenExt(env, path.c_str(), password, static_cast<int32_t>(options.password.size()),
                                     kOpenReadOnly);
  if (handle <= 0) {
    // A handle of 0 is reported as lack of memory; for a negative one, the thread's error number
    // tells the reason.
    failed(report, handle == 0 ? kErrNoMemory : ts->errorNumber, "the file cannot be opened");
  } else {
    // The lambda itself returns only 0, so another result means that the checks were stopped by an
    // error. What they had found until then is kept, because CheckState writes straight into the
    // report.
    const int32_t result = guardedCall<int32_t>(-1, [&]() -> int32_t {
      OpenFile& file = selectFile(handle);
      // The lock lives inside the lambda, so it is released before the file is closed below.
      HeaderLockScope lock(file);
      CheckState st(file, report, options.maxViolations);
      runChecks(st);
      return 0;
    });
    if (result != 0) failed(report, ts->errorNumber, "the check could not go on");
    KVK_close(handle);
  }
  // Reached whether or not the file could be opened, and after the handle has been closed.
  KVK_DeAllocEnv(env);
  return report;
}

// --- The report ---------------------------------------------------------------

const char* checkKindText(CheckKind kind) {
  switch (kind) {
    case CheckKind::kFile:
      return "file";
    case CheckKind::kHeader:
      return "header";
    case CheckKind::kKeyTree:
      return "key tree";
    case CheckKind::kKeyEntry:
      return "key entry";
    case CheckKind::kKeyMissing:
      return "missing key";
    case CheckKind::kRecord:
      return "record";
    case CheckKind::kDataBlock:
      return "data block";
    case CheckKind::kBlockTypeMap:
      return "block map";
    case CheckKind::kHint:
      return "hint";
    case CheckKind::kFreeBlocks:
      return "free blocks";
    case CheckKind::kDeletedChain:
      return "deleted records";
    case CheckKind::kRecordCount:
      return "record count";
    case CheckKind::kDictionary:
      return "dictionary";
    case CheckKind::kLostBlock:
      return "lost space";
    case CheckKind::kBlock:
      return "block";
  }
  return "unknown";
}

std::string describeReport(const CheckReport& report) {
  std::string out;
  for (const CheckViolation& v : report.violations) {
    out += CheckState::text("%s", checkKindText(v.kind));
    // Key numbers start at 0, so -1 stands for no key. An address of 0 is left out, as violations
    // of the header or the whole file carry it.
    if (v.keyNumber >= 0) out += CheckState::text(", key %d", v.keyNumber);
    if (v.address != 0) out += CheckState::text(", at %d", v.address);
    out += ": " + v.message + "\n";
  }
  if (report.violationCount > static_cast<int64_t>(report.violations.size())) {
    out += CheckState::text("... and %lld more\n",
                            static_cast<long long>(report.violationCount) - static_cast<long long>(report.violations.size()));
  }
  const CheckCounts& c = report.counts;
  // An indexed file has no blocks or trees to count, so its report ends here.
  if (c.indexed) {
    out += CheckState::text("indexed file: %lld records\n", static_cast<long long>(c.records));
    return out;
  }
  out += CheckState::text("records %lld, pieces %lld, deleted slots %lld\n", static_cast<long long>(c.records),
                          static_cast<long long>(c.pieces), static_cast<long long>(c.deletedSlots));
  out += CheckState::text("blocks: %lld key, %lld data, %lld map, %lld dictionary, %lld free, %lld unreadable; %d segment(s)\n",
                          static_cast<long long>(c.keyBlocks), static_cast<long long>(c.dataBlocks),
                          static_cast<long long>(c.mapBlocks), static_cast<long long>(c.dictionaryBlocks),
                          static_cast<long long>(c.freeBlocks), static_cast<long long>(c.unreadableBlocks), c.segments);
  // lastKey is itself a key number: a value of 2 gives three lines, for keys 0, 1 and 2.
  for (int32_t k = 0; k <= c.lastKey && k < 16; ++k) {
    out += CheckState::text("key %d: depth %d, %lld entries\n", k, c.treeDepth[k], static_cast<long long>(c.keyEntries[k]));
  }
  return out;
}

}  // namespace kv
