// The undo log of a transaction.
//
// Logs live in one process-wide table keyed by the OpenFile, under a mutex
// of their own; the OpenFile's layout is shared with the server and stays as
// it is. Each log remembers the handle and the environment of its file, so
// that a log left behind by a file that was freed (a new OpenFile may get the
// same address) is never applied to another file.
#include "kvfile32/write/undo_log.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/open_file_facts.h"
#include "platform/file.h"

namespace kv {

namespace {

// Files stay below the lock regions at 2 GiB.
constexpr int64_t kFileLimit = 0x80000000LL;

// The bytes of an indexed file's header that the library owns (magic,
// record length, largest number of records, highest record number); the
// rest belongs to other programs.
constexpr uint32_t kIndexedHeaderOwned = 18;

struct SavedPiece {
  int32_t offset;
  std::vector<uint8_t> bytes;
};

struct UndoLog {
  const Environment* env = nullptr;
  int32_t handle = 0;
  bool haveImage = false;
  uint8_t image[kHeaderSize] = {};
  std::vector<SavedPiece> pieces;
};

struct LogTable {
  std::mutex mutex;
  std::unordered_map<const OpenFile*, UndoLog> logs;
};

LogTable& table() {
  // Never destroyed: environments are torn down at library unload, possibly
  // after static objects of this file would be gone.
  static LogTable* t = new LogTable();
  return *t;
}

// The log of `file`, created empty when it has none; a log of an earlier
// file at the same address is replaced. The table's mutex is held.
UndoLog& logOf(LogTable& t, const OpenFile& file) {
  UndoLog& log = t.logs[&file];
  if (log.env != file.env || log.handle != file.handle) {
    log = UndoLog();
    log.env = file.env;
    log.handle = file.handle;
  }
  return log;
}

// Takes the file's log out of the table; false when it has none (or only a
// stale one, which is dropped).
bool takeLog(const OpenFile& file, UndoLog& out) {
  LogTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.logs.find(&file);
  if (it == t.logs.end()) return false;
  const bool own = it->second.env == file.env && it->second.handle == file.handle;
  if (own) out = std::move(it->second);
  t.logs.erase(it);
  return own;
}

void requireHeaderHeld(const OpenFile& file) {
  if ((file.flags & (kFileHeaderLocked | kFileExclusive | kFileChangedInTx)) == 0) raise(kErrFunctionCode);
}

void checkRange(int32_t offset, int32_t length) {
  if (length < 0 || length > kMaxDirectWrite) raise(kErrLength);
  if (offset < 0 || static_cast<int64_t>(offset) + length > kFileLimit) raise(kErrRecordOffset);
}

// Through the journal, so that a rollback killed half way is finished by the
// next opener.
bool writeAll(OpenFile& file, int64_t offset, const uint8_t* bytes, uint32_t length) {
  return journaledWrite(file, 0, static_cast<uint64_t>(offset), bytes, length) == static_cast<int64_t>(length);
}

// Writes the header image back, unless the header on disk is still the
// image (the transaction wrote nothing of it). A keyed header gets a change
// counter one above the one on disk (and the counter check that goes with
// it), so that the restore counts as a header write like any other.
bool restoreHeader(OpenFile& file, UndoLog& log) {
  uint8_t current[kHeaderSize];
  const bool read = kvp::readAt(file.fd, 0, current, kHeaderSize) == kHeaderSize;
  if (file.blockSize == 0) {
    if (read && std::memcmp(current, log.image, kIndexedHeaderOwned) == 0) return true;
    return writeAll(file, 0, log.image, kIndexedHeaderOwned);
  }
  if (read && std::memcmp(current, log.image, kHeaderSize) == 0) return true;
  const uint32_t counter = read ? getLE32(current + kHdrChangeCounter) : getLE32(file.header + kHdrChangeCounter);
  putLE32(log.image + kHdrChangeCounter, counter);
  prepareHeaderWrite(log.image, getBE32(log.image + kHdrDuplicateCounter),
                     (file.flagsA & kFlagACounterCheck) != 0);
  return writeAll(file, 0, log.image, kHeaderSize);
}

}  // namespace

void noteTransactionChange(OpenFile& file) {
  if (!inTransaction(file) || file.view != 0) return;
  requireHeaderHeld(file);
  LogTable& t = table();
  try {
    std::lock_guard<std::mutex> guard(t.mutex);
    UndoLog& log = logOf(t, file);
    if (!log.haveImage) {
      // The header as other processes last saw it: nothing of this
      // transaction has reached it yet, and the header lock keeps them out.
      if (kvp::readAt(file.fd, 0, log.image, kHeaderSize) != kHeaderSize) raise(kErrRead);
      log.haveImage = true;
    }
  } catch (const std::bad_alloc&) {
    raise(kErrNoMemory);
  }
  file.flags |= kFileChangedInTx;
}

void recordDirectWrite(OpenFile& file, int32_t offset, const uint8_t* oldBytes, int32_t length) {
  checkRange(offset, length);
  if (!inTransaction(file) || file.view != 0) return;
  noteTransactionChange(file);
  if (length == 0) return;
  if (oldBytes == nullptr) raise(kErrMissingInfo);
  LogTable& t = table();
  try {
    std::lock_guard<std::mutex> guard(t.mutex);
    UndoLog& log = logOf(t, file);
    // A slot written again keeps the bytes it had before its first write.
    for (const SavedPiece& piece : log.pieces) {
      if (piece.offset == offset && piece.bytes.size() >= static_cast<size_t>(length)) return;
    }
    log.pieces.push_back(SavedPiece{offset, std::vector<uint8_t>(oldBytes, oldBytes + length)});
  } catch (const std::bad_alloc&) {
    raise(kErrNoMemory);
  }
}

void saveBeforeDirectWrite(OpenFile& file, int32_t offset, int32_t length) {
  checkRange(offset, length);
  if (!inTransaction(file) || file.view != 0) return;
  noteTransactionChange(file);
  if (length == 0) return;
  std::vector<uint8_t> old;
  try {
    old.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    raise(kErrNoMemory);
  }
  const int64_t got = kvp::readAt(file.fd, static_cast<uint64_t>(offset), old.data(), static_cast<uint32_t>(length));
  if (got < 0) raise(kErrRead);
  recordDirectWrite(file, offset, old.data(), static_cast<int32_t>(got));
}

bool hasUndoLog(const OpenFile& file) {
  LogTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.logs.find(&file);
  return it != t.logs.end() && it->second.env == file.env && it->second.handle == file.handle;
}

void applyUndoLog(OpenFile& file) {
  UndoLog log;
  if (!takeLog(file, log)) return;
  bool ok = true;
  for (auto it = log.pieces.rbegin(); it != log.pieces.rend(); ++it) {
    // Every piece is tried, so that one failed write spoils no more than
    // its own range.
    if (!writeAll(file, it->offset, it->bytes.data(), static_cast<uint32_t>(it->bytes.size()))) ok = false;
  }
  if (log.haveImage && !restoreHeader(file, log)) ok = false;
  if (!ok) raise(kErrWrite);
}

void dropUndoLog(const OpenFile& file) {
  UndoLog log;
  takeLog(file, log);
}

void dropEnvironmentUndoLogs(const Environment& env) {
  LogTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  for (auto it = t.logs.begin(); it != t.logs.end();) {
    if (it->second.env == &env) {
      it = t.logs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kv
