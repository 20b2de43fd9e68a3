// Opening keyed and indexed files.
//
// The open reads and checks everything it needs from the file before the
// file becomes visible: the header, its kind, the key descriptions and the
// storage values. Only then is the OpenFile given a handle and listed in its
// environment; from that point the file can only go through a close, so a
// failure of the protection check (or anything after the listing) closes it
// again rather than leaving a listed file that no caller has a handle for.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kvfile32/byte_order.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/burst_flusher.h"
#include "kvfile32/storage/dictionary.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/header_mapping.h"
#include "kvfile32/views/view_file.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/protection.h"
#include "kvfile32/thread_state.h"
#include "platform/file.h"

namespace kv {
namespace {

// Keyed files count down this many operations between header releases in
// burst mode.
constexpr int32_t kBurstCountdown = 50;
// The fixed parts of an indexed file's OpenFile.
constexpr int32_t kIndexedKeyLength = 8;
constexpr int32_t kIndexedRecordExtra = 9;

// The descriptor of a file being opened, closed again unless something
// takes it over.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(kvp::FileDesc fd) : fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ != 0) kvp::closeFile(fd_);
  }
  kvp::FileDesc get() const { return fd_; }
  void release() { fd_ = 0; }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;

 private:
  kvp::FileDesc fd_;
};

// An OpenFile that is not yet listed: freed, with its descriptor, unless
// the listing takes it over.
struct UnlistedFileDeleter {
  void operator()(OpenFile* file) const { freeOpenFile(file, true); }
};
using UnlistedFile = std::unique_ptr<OpenFile, UnlistedFileDeleter>;

struct OpenedDescriptor {
  kvp::FileDesc fd;
  bool writable;
};

// Opens the path as the open flags ask, with the read-only fallback of the
// environment.
OpenedDescriptor openDescriptor(Environment& env, const std::string& path, int32_t flags) {
  const bool readOnly = (flags & kOpenReadOnly) != 0;
  const kvp::Share share = (flags & kOpenExclusive) != 0 ? kvp::Share::DenyReadWrite : kvp::Share::DenyNone;
  kvp::OpenResult r = kvp::openFile(path, readOnly ? kvp::Access::Read : kvp::Access::ReadWrite, share);
  if (r.fd != 0) return {r.fd, !readOnly};
  if (r.error == kvp::FileError::NotFound) raise(kErrNoSuchFile);
  if (r.error == kvp::FileError::AccessDenied && !readOnly && env.readOnlyFallback.load() == 1) {
    kvp::OpenResult again = kvp::openFile(path, kvp::Access::Read, share);
    if (again.fd != 0) return {again.fd, false};
  }
  raise(kErrCantOpen);
}

void allocateVariableArea(OpenFile& file) {
  uint8_t* area = new uint8_t[variableAreaSize(file)]();
  file.variableArea = area;
  layOutVariableArea(file, area);
}

UnlistedFile newFileRecord(Environment& env, DescriptorGuard& fd, bool writable, const std::string& path,
                           const uint8_t* head) {
  UnlistedFile file(new OpenFile());
  file->fd = fd.get();
  file->segFd[0] = fd.get();
  fd.release();  // the record owns the descriptor now
  file->writable = writable ? 1 : 0;
  std::memcpy(file->path, path.c_str(), path.size() + 1);
  std::memcpy(file->header, head, kHeaderSize);
  file->env = &env;
  file->autoSegment = -1;
  file->scanContinues = 1;
  file->cipherStart = -1;
  return file;
}

void setAccessFlags(OpenFile& file, int32_t openFlags) {
  if ((openFlags & kOpenExclusive) != 0) file.flags |= kFileExclusive;
  // A file that cannot be written is marked read-only also when the
  // read-only fallback opened it, so that segment files are then opened for
  // reading too; writes still report the fallback's own error first, since
  // they test `writable` before this flag.
  if (file.writable == 0) file.flags |= kFileReadOnly;
}

UnlistedFile prepareKeyedFile(Environment& env, DescriptorGuard& fd, bool writable, const std::string& path,
                              const uint8_t* head, int32_t openFlags) {
  DescriptorTable table;
  readDescriptorTable(fd.get(), head, table);
  const int64_t length = head[kHdrLastSegment] != 0 ? kvp::fileLength(fd.get()) : 0;

  UnlistedFile file = newFileRecord(env, fd, writable, path, head);
  OpenFile& f = *file;
  loadKeyTables(f, table);
  loadStorageValues(f, env.maxMegabytes.load(), length);
  allocateVariableArea(f);

  f.maxRecords = getBE32s(head + kHdrMaxRecords);
  f.recordCount = getBE32s(head + kHdrRecordCount);
  f.duplicateCounter = getBE32(head + kHdrDuplicateCounter);
  f.flagsA = head[kHdrFlagsA];
  f.flagsB = head[kHdrFlagsB];
  f.burstCountdown = env.burstMode.load() == 1 ? kBurstCountdown : 0;

  // A counter check that does not match is switched off for this file; the
  // next header write then clears it on disk.
  if (!counterCheckInForce(head)) f.flagsA = static_cast<uint8_t>(f.flagsA & ~kFlagACounterCheck);
  // A commit was interrupted while writing its blocks: make the first header
  // lock see a moved change counter, so that nothing cached is trusted.
  if ((f.flagsB & kFlagBCommitWriting) != 0) {
    putLE32(f.header + kHdrChangeCounter, getLE32(f.header + kHdrChangeCounter) - 1);
    f.flagsB = static_cast<uint8_t>(f.flagsB & ~kFlagBCommitWriting);
  }

  setAccessFlags(f, openFlags);
  f.headerTouched = 0;
  createCache(f);
  mapHeader(f);
  return file;
}

UnlistedFile prepareIndexedFile(Environment& env, DescriptorGuard& fd, bool writable, const std::string& path,
                                const uint8_t* head, int32_t openFlags) {
  const int32_t recordLength = getBE16(head + kIdxRecordLength);
  // Records of no bytes cannot be addressed by number: the file is damaged.
  if (recordLength == 0) raise(kErrNotKeyed);

  UnlistedFile file = newFileRecord(env, fd, writable, path, head);
  OpenFile& f = *file;
  f.maxRecordLength = recordLength;
  f.dataLength = recordLength;
  f.recordBufSize = recordLength + kIndexedRecordExtra;
  f.keyLength = kIndexedKeyLength;
  f.keyBufSize = kIndexedKeyLength;
  f.blockSize = 0;
  f.lastKey = 0;
  f.maxRecords = getBE32s(head + kIdxMaxRecords);
  f.recordCount = getBE32s(head + kIdxHighestRecord);
  // One key: the record number as 8 digits.
  f.keyLen[0] = kIndexedKeyLength;
  f.keySegCount[0] = 1;
  f.keyFirstSeg[0] = 0;
  f.segField[0] = 255;
  f.segLength[0] = kIndexedKeyLength;
  f.segOffset[0] = 0;
  f.fieldSeparator = kDefaultFieldSeparator;
  allocateVariableArea(f);
  setAccessFlags(f, openFlags);
  return file;
}

// The protection check of a keyed file; the file is listed and is the
// thread's current file. Raises 31 when the file must not be opened.
void checkProtection(OpenFile& file, const uint8_t* password, int32_t passwordLength) {
  static const uint8_t kName[] = {'E', 'X', 'T'};
  OperationLockGuard operation(file);
  uint8_t field3[kProtectionField3Area] = {};
  const int32_t r3 = findDictionaryField(file, kName, sizeof kName, 3, field3, sizeof field3);
  if (protectionByteCount(r3) == 0) return;  // not found or empty: unprotected
  uint8_t field4[2] = {};
  const int32_t r4 = findDictionaryField(file, kName, sizeof kName, 4, field4, sizeof field4);
  const ProtectionDecision decision =
      decideProtection(field3, r3, field4, r4, file.header, password, passwordLength);
  if (decision.outcome == ProtectionOutcome::kIncorrect) raise(kErrPassword);
  applyProtection(file, decision);
}

// Lists the file in its environment and finishes the open; returns the
// handle. Once listed, a failure closes the file before it is passed on.
int32_t publish(Environment& env, UnlistedFile unlisted, bool keyed, const uint8_t* password,
                int32_t passwordLength) {
  ThreadState& ts = requireThreadState();
  OpenFile* file = unlisted.get();
  const bool burst = keyed && env.burstMode.load() == 1;
  bool listed = false;
  try {
    {
      ListLockGuard list(env);
      registerFile(*file);
      file->nextInEnv = env.openFiles;
      env.openFiles = file;
      unlisted.release();
      listed = true;
      ts.currentFile = file;
      if (burst) startBurstFlusher(env);
    }
    if (burst) waitForFlusherStart(env);
    if (keyed) checkProtection(*file, password, passwordLength);
  } catch (...) {
    if (listed) {
      // The caller is told why the open failed, not what the clean-up met.
      const int32_t reported = ts.errorNumber;
      ts.currentFile = nullptr;
      closeFileForced(*file);
      ts.errorNumber = reported;
    } else {
      unregisterFile(*file);
    }
    throw;
  }
  return file->handle;
}

}  // namespace

size_t variableAreaSize(const OpenFile& file) {
  return 4 * static_cast<size_t>(file.keyBufSize) + 3 * static_cast<size_t>(file.recordBufSize);
}

void layOutVariableArea(OpenFile& file, uint8_t* area) {
  const size_t key = static_cast<size_t>(file.keyBufSize);
  const size_t record = static_cast<size_t>(file.recordBufSize);
  file.workKey = area;
  file.foundKey = area + key;
  file.writeKey = area + 2 * key;
  file.positionKey = area + 3 * key;
  file.recordBuf = area + 4 * key;
  file.recordBuf2 = file.recordBuf + record;
  file.recordBuf3 = file.recordBuf2 + record;
  file.recordData = file.recordBuf;
  file.positionKey[0] = 255;
}

int32_t openFile(Environment& env, const char* name, const uint8_t* password, int32_t passwordLength,
                 int32_t flags) {
  if (name == nullptr) raise(kErrCantOpen);
  if (std::strchr(name, '@') != nullptr) return openView(env, name);
  std::string path;
  if (!resolveName(name, path)) raise(kErrCantOpen);

  OpenedDescriptor opened = openDescriptor(env, path, flags);
  DescriptorGuard fd(opened.fd);
  // A journal left by a process that died undoes its half-made change
  // before the head is read.
  recoverJournalAtOpen(fd.get(), path, (flags & kOpenExclusive) != 0);

  uint8_t head[kHeaderSize];
  if (kvp::readAt(fd.get(), 0, head, kHeaderSize) != kHeaderSize) raise(kErrNotKeyed);
  switch (recognizeFileKind(head, kHeaderSize)) {
    case FileKind::Indexed:
      return publish(env, prepareIndexedFile(env, fd, opened.writable, path, head, flags), false, nullptr, 0);
    case FileKind::Keyed:
      return publish(env, prepareKeyedFile(env, fd, opened.writable, path, head, flags), true, password,
                     passwordLength);
    default:
      raise(kErrNotKeyed);
  }
}

}  // namespace kv
