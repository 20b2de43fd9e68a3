// The rollback journal of a data file.
//
// One Journal record per open file holds the journal's descriptor (kept open
// between periods, so that a period costs no open or close) and what the
// open period has saved. Another process may remove the journal at its
// close (under the header lock); a descriptor whose file lost its name is
// then dropped and the journal opened or created anew.
#include "kvfile32/storage/journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/durability.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"

namespace kv {

struct Journal {
  Journal() {
    for (int32_t s = 0; s < kMaxSegmentFiles; ++s) known[s] = -1;
  }
  kvp::FileDesc fd = 0;
  bool exclusive = false;  // the file was opened exclusively
  bool periodOpen = false;
  bool undoOwed = false;  // a rollback of the period failed: it may only end by one
  bool looked = false;    // recoverJournal has looked for a journal left behind
  uint32_t salt = 0;
  uint64_t end = 0;                     // where the next record goes
  int64_t lengths[kMaxSegmentFiles];    // old lengths noted in the period; -1 = none yet
  // Lengths known without asking (-1 = ask): what the last period left,
  // good while no other process has written the file.
  int64_t known[kMaxSegmentFiles];
  int64_t reached[kMaxSegmentFiles];    // the furthest end the period wrote
  bool created[kMaxSegmentFiles];       // segment files the period created
  std::unordered_map<uint64_t, uint32_t> saved;  // segment << 32 | offset -> bytes saved there
  std::vector<uint8_t> pending;         // records not yet written, to go at `end`
  std::vector<uint8_t> old;             // scratch: old bytes read from the data file
  bool diskHeaderValid = false;         // diskHeader is the header on disk now
  uint8_t diskHeader[kHeaderSize];
};

namespace {

constexpr uint8_t kMagic[8] = {'[', 'K', 'v', 'n', 'j', 'n', 'l', ']'};
constexpr uint32_t kVersion = 2;  // version 1 (CRC-32 records) is still read
constexpr uint32_t kHeadSize = 32;
constexpr uint32_t kRecordHeadSize = 16;
// No single write of the library is larger (the largest block is 128 KiB,
// a directly written piece at most 1 MiB).
constexpr uint32_t kMaxPayload = 1u << 21;
constexpr int32_t kMaxLinkHops = 8;
// An open that finds a valid journal tries the header lock for 2 s.
constexpr int32_t kOpenLockAttempts = 200;
constexpr size_t kLinkNameOffset = 8;
constexpr size_t kLinkNameLength = 60;

enum : uint8_t { kRecordImage = 1, kRecordLength = 2, kRecordCreated = 3 };

// CRC-32 (the common reflected form, polynomial 0xEDB88320), eight bytes a
// step: a block image costs a few microseconds, not tens.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
  }
};

const CrcTables g_crc;

// Continues the CRC `crc` (0 to start) over n bytes.
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = g_crc.t;
  crc = ~crc;
  while (n >= 8) {
    const uint32_t a = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Version 1 records: CRC-32 of the salt, the 12 head bytes and the payload.
uint32_t recordCrc(uint32_t salt, const uint8_t* head, const uint8_t* payload, uint32_t length) {
  uint8_t s[4];
  putBE32(s, salt);
  uint32_t crc = crc32(0, s, 4);
  crc = crc32(crc, head, kRecordHeadSize - 4);
  return crc32(crc, payload, length);
}

// The record check of version 2: a multiply-rotate sum over four 64-bit
// lanes, 32 bytes a step, several times faster than the CRC on the block
// images a period saves. It only has to tell a complete record of this
// period from a torn one or one left by an earlier period.
constexpr uint64_t kSumMul1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kSumMul2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kSumMul3 = 0x165667B19E3779F9ull;

uint64_t rotl64(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

uint64_t sumLane(uint64_t lane, uint64_t input) { return rotl64(lane + input * kSumMul2, 31) * kSumMul1; }

uint32_t fastSum(uint32_t seed, const uint8_t* p, size_t n) {
  uint64_t lanes[4] = {seed + kSumMul1 + kSumMul2, seed + kSumMul2, seed, seed - kSumMul1};
  uint64_t h = seed + kSumMul3 + n;
  while (n >= 32) {
    for (int k = 0; k < 4; ++k) lanes[k] = sumLane(lanes[k], getLE64(p + 8 * k));
    p += 32;
    n -= 32;
  }
  for (int k = 0; k < 4; ++k) h = (h ^ sumLane(0, lanes[k])) * kSumMul1 + kSumMul3;
  while (n >= 8) {
    h = rotl64(h ^ sumLane(0, getLE64(p)), 27) * kSumMul1 + kSumMul3;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    h = rotl64(h ^ (*p++ * kSumMul3), 11) * kSumMul1;
    --n;
  }
  h ^= h >> 33;
  h *= kSumMul2;
  h ^= h >> 29;
  h *= kSumMul3;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

uint32_t recordSum(uint32_t version, uint32_t salt, const uint8_t* head, const uint8_t* payload, uint32_t length) {
  if (version == 1) return recordCrc(salt, head, payload, length);
  return fastSum(fastSum(salt, head, kRecordHeadSize - 4), payload, length);
}

uint32_t newSalt() {
  static std::atomic<uint32_t> sequence{[] {
    std::random_device device;
    return static_cast<uint32_t>(device());
  }()};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return sequence.fetch_add(0x9E3779B9u) ^ static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
}

bool journaling(const OpenFile& file) {
  return file.handle != 0 && file.view == 0 && file.writable != 0 && file.path[0] != '\0' &&
         durability() != Durability::None;
}

bool syncing() { return durability() == Durability::Fsync; }

Journal& journalOf(OpenFile& file) {
  if (file.journal == nullptr) {
    file.journal = new (std::nothrow) Journal();
    if (file.journal == nullptr) raise(kErrNoMemory);
    file.journal->exclusive = (file.flags & kFileExclusive) != 0;
  }
  return *file.journal;
}

bool writeAll(kvp::FileDesc fd, uint64_t offset, const void* bytes, uint32_t length) {
  return kvp::writeAt(fd, offset, bytes, length) == static_cast<int64_t>(length);
}

// Drops a descriptor whose journal lost its name (a journal nobody can find
// protects nothing); a period then opens it anew. The library itself never
// removes a journal that another opener keeps open (closeJournal), so this
// is looked at only when another process has written the file (a tool may
// have moved the file and its journal aside), not at every period.
void dropRemovedJournal(Journal& j) {
  if (j.fd != 0 && kvp::isUnlinked(j.fd)) {
    kvp::closeFile(j.fd);
    j.fd = 0;
  }
}

// Opens the journal of `path`, creating it when `create`; 0 when there is none.
kvp::FileDesc openJournalFile(const std::string& path, bool create) {
  const std::string name = journalPath(path);
  kvp::OpenResult opened = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd != 0 || !create || opened.error != kvp::FileError::NotFound) return opened.fd;
  opened = kvp::createFileExclusive(name, kvp::Share::DenyNone);
  if (opened.fd == 0 && opened.error == kvp::FileError::Exists) {
    opened = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  }
  return opened.fd;
}

kvp::FileDesc descriptorOf(const OpenFile& file, int32_t segment) {
  return segment == 0 ? file.fd : file.segFd[segment];
}

// Adds a record to the pending ones; flushPending writes them.
void appendRecord(Journal& j, uint8_t kind, int32_t segment, uint32_t offset, uint32_t length,
                  const uint8_t* payload, uint32_t payloadLength) {
  const size_t at = j.pending.size();
  j.pending.resize(at + kRecordHeadSize + payloadLength);
  uint8_t* r = j.pending.data() + at;
  r[0] = kind;
  r[1] = static_cast<uint8_t>(segment);
  r[2] = 0;
  r[3] = 0;
  putBE32(r + 4, offset);
  putBE32(r + 8, length);
  if (payloadLength > 0) std::copy(payload, payload + payloadLength, r + kRecordHeadSize);
  putBE32(r + 12, recordSum(kVersion, j.salt, r, r + kRecordHeadSize, payloadLength));
}

void syncJournal(Journal& j) {
  if (syncing() && !kvp::syncFile(j.fd)) raise(kErrWrite);
}

// Writes the pending records (in one write) and, with fsync durability,
// syncs the journal. A failure leaves them pending.
void flushPending(Journal& j) {
  if (j.pending.empty()) return;
  if (!writeAll(j.fd, j.end, j.pending.data(), static_cast<uint32_t>(j.pending.size()))) raise(kErrWrite);
  j.end += j.pending.size();
  j.pending.clear();
  syncJournal(j);
}

// Opens a period: the journal's head, the old header and the old length of
// the file itself, in one write.
void startPeriod(OpenFile& file, Journal& j) {
  if (j.fd == 0) j.fd = openJournalFile(file.path, true);
  if (j.fd == 0) raise(kErrWrite);
  j.salt = newSalt();
  for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
    j.lengths[s] = -1;
    j.reached[s] = -1;
    j.created[s] = false;
  }
  j.saved.clear();
  uint8_t head[kHeadSize] = {};
  std::copy(kMagic, kMagic + 8, head);
  putBE32(head + 8, kVersion);
  putBE32(head + 12, j.salt);
  putBE32(head + 28, crc32(0, head, 28));
  j.pending.assign(head, head + kHeadSize);
  j.end = 0;
  j.periodOpen = true;
}

// Saves the old length of a segment the period writes for the first time.
void noteLength(OpenFile& file, Journal& j, int32_t segment) {
  if (j.lengths[segment] >= 0) return;
  const int64_t length = j.known[segment] >= 0 ? j.known[segment] : kvp::fileLength(descriptorOf(file, segment));
  if (length < 0 || length > INT32_MAX) raise(kErrWrite);
  appendRecord(j, kRecordLength, segment, 0, static_cast<uint32_t>(length), nullptr, 0);
  j.lengths[segment] = length;
}

struct Record {
  uint8_t kind;
  int32_t segment;
  uint32_t offset;
  uint32_t length;
  std::vector<uint8_t> bytes;
};

// Reads the journal's valid records; false when its head is not valid.
bool readJournal(kvp::FileDesc jfd, std::vector<Record>& records) {
  uint8_t head[kHeadSize];
  if (kvp::readAt(jfd, 0, head, kHeadSize) != kHeadSize) return false;
  const uint32_t version = getBE32(head + 8);
  if (!std::equal(kMagic, kMagic + 8, head) || version < 1 || version > kVersion ||
      getBE32(head + 28) != crc32(0, head, 28)) {
    return false;
  }
  const uint32_t salt = getBE32(head + 12);
  uint64_t at = kHeadSize;
  for (;;) {
    uint8_t r[kRecordHeadSize];
    if (kvp::readAt(jfd, at, r, kRecordHeadSize) != kRecordHeadSize) break;
    Record rec;
    rec.kind = r[0];
    rec.segment = r[1];
    rec.offset = getBE32(r + 4);
    rec.length = getBE32(r + 8);
    if (rec.kind < kRecordImage || rec.kind > kRecordCreated || rec.segment >= kMaxSegmentFiles) break;
    const uint32_t payload = rec.kind == kRecordImage ? rec.length : 0;
    if (payload > kMaxPayload) break;
    try {
      rec.bytes.resize(payload);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (payload > 0 && kvp::readAt(jfd, at + kRecordHeadSize, rec.bytes.data(), payload) != payload) break;
    if (getBE32(r + 12) != recordSum(version, salt, r, rec.bytes.data(), payload)) break;
    at += kRecordHeadSize + payload;
    records.push_back(std::move(rec));
  }
  return true;
}

bool hasMark(const uint8_t* head, const char* mark) { return std::equal(mark, mark + 4, head + 4); }

// Opens segment `segment` of the file at `path` by its name, following link
// files; 0 when it cannot be opened.
kvp::FileDesc openSegmentByName(const std::string& path, int32_t segment) {
  std::string name = segmentFileName(path, segment);
  for (int32_t hop = 0; hop <= kMaxLinkHops; ++hop) {
    kvp::OpenResult opened = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyNone);
    if (opened.fd == 0) return 0;
    uint8_t head[kHeaderSize];
    if (kvp::readAt(opened.fd, 0, head, kHeaderSize) == kHeaderSize) {
      if (hasMark(head, "seg]")) return opened.fd;
      if (hasMark(head, "lnk]")) {
        const char* text = reinterpret_cast<const char*>(head + kLinkNameOffset);
        size_t length = 0;
        while (length < kLinkNameLength && text[length] != '\0') ++length;
        while (length > 0 && text[length - 1] == ' ') --length;
        name.assign(text, length);
        kvp::closeFile(opened.fd);
        if (name.empty()) return 0;
        continue;
      }
    }
    kvp::closeFile(opened.fd);
    return 0;
  }
  return 0;
}

// Makes the journal's head invalid. A write that fails half way may still
// have broken the magic, which is all it takes; otherwise the journal is
// cut to nothing. False when the journal is still valid.
bool invalidateJournal(kvp::FileDesc jfd) {
  const uint8_t zero[kHeadSize] = {};
  if (writeAll(jfd, 0, zero, kHeadSize)) return true;
  uint8_t head[8];
  if (kvp::readAt(jfd, 0, head, sizeof head) == static_cast<int64_t>(sizeof head) &&
      !std::equal(kMagic, kMagic + 8, head)) {
    return true;
  }
  return kvp::setFileLength(jfd, 0);
}

bool isKeyedMagic(const uint8_t* h) {
  return std::equal(h, h + 8, "[Kvnkey]") || std::equal(h, h + 8, "[Qrtkey]");
}

// Puts the records back on the file. `file` (when given) lends its segment
// descriptors and loses those of removed segments. True when every write
// went through; the journal is then invalidated.
bool replay(kvp::FileDesc jfd, kvp::FileDesc dataFd, const std::string& path, OpenFile* file) {
  std::vector<Record> records;
  try {
    if (!readJournal(jfd, records)) return true;  // nothing valid: nothing to undo
  } catch (const std::bad_alloc&) {
    return false;
  }
  bool created[kMaxSegmentFiles] = {};
  bool headerRestored = false;
  for (const Record& r : records) {
    if (r.kind == kRecordCreated) created[r.segment] = true;
    if (r.kind == kRecordImage && r.segment == 0 && r.offset == 0 && r.length >= kHeaderSize) headerRestored = true;
  }
  uint8_t current[kHeaderSize];
  const bool haveCurrent = kvp::readAt(dataFd, 0, current, kHeaderSize) == kHeaderSize;

  kvp::FileDesc own[kMaxSegmentFiles] = {};
  auto fdFor = [&](int32_t s) -> kvp::FileDesc {
    if (s == 0) return dataFd;
    if (file != nullptr && file->segFd[s] != 0) return file->segFd[s];
    if (own[s] == 0) own[s] = openSegmentByName(path, s);
    return own[s];
  };
  bool ok = true;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (created[it->segment] && it->segment != 0) continue;  // the whole file goes
    const kvp::FileDesc fd = fdFor(it->segment);
    if (it->kind == kRecordImage) {
      if (fd == 0 || !writeAll(fd, it->offset, it->bytes.data(), it->length)) ok = false;
    } else if (it->kind == kRecordLength) {
      // Lengths are applied after every image of the segment (they come
      // first in the journal, so last here).
      if (fd == 0 || !kvp::setFileLength(fd, it->length)) ok = false;
    }
  }
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    if (!created[s]) continue;
    if (own[s] != 0) {
      kvp::closeFile(own[s]);
      own[s] = 0;
    }
    if (file != nullptr && file->segFd[s] != 0) {
      if (file->segFd[s] != file->fd) kvp::closeFile(file->segFd[s]);
      file->segFd[s] = 0;
    }
    const std::string name = segmentFileName(path, s);
    if (kvp::fileExists(name) && !kvp::removeFile(name)) ok = false;
  }
  if (headerRestored) {
    // The restored header gets a change counter beyond both the one it had
    // and the one the dead period wrote, so that every cache of it is stale.
    uint8_t h[kHeaderSize];
    if (kvp::readAt(dataFd, 0, h, kHeaderSize) == kHeaderSize && isKeyedMagic(h)) {
      const uint32_t restored = getLE32(h + kHdrChangeCounter);
      uint32_t counter = restored;
      if (haveCurrent && isKeyedMagic(current)) {
        const uint32_t seen = getLE32(current + kHdrChangeCounter);
        if (static_cast<int32_t>(seen - restored) > 0) counter = seen;
      }
      const bool checked = (h[kHdrFlagsA] & kFlagACounterCheck) != 0 && h[kHdrCounterCheck1] == (h[36] ^ h[38]) &&
                           h[kHdrCounterCheck2] == (h[37] ^ h[39]);
      putLE32(h + kHdrChangeCounter, counter + 1);
      if (checked) {
        h[kHdrCounterCheck1] = static_cast<uint8_t>(h[36] ^ h[38]);
        h[kHdrCounterCheck2] = static_cast<uint8_t>(h[37] ^ h[39]);
      }
      if (!writeAll(dataFd, 0, h, kHeaderSize)) ok = false;
    }
  }
  if (ok && syncing()) {
    for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
      const kvp::FileDesc fd = s == 0 ? dataFd : (own[s] != 0 ? own[s] : (file != nullptr ? file->segFd[s] : 0));
      if (fd != 0 && !kvp::syncFile(fd)) ok = false;
    }
  }
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    if (own[s] != 0) kvp::closeFile(own[s]);
  }
  if (!ok) return false;
  if (!invalidateJournal(jfd)) return false;
  if (syncing()) kvp::syncFile(jfd);
  return true;
}

}  // namespace

std::string journalPath(const std::string& dataPath) { return dataPath + ".jnl"; }

int32_t segmentOfDescriptor(const OpenFile& file, kvp::FileDesc fd) {
  if (fd == file.fd) return 0;
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    if (file.segFd[s] == fd) return s;
  }
  return 0;
}

namespace {

// Saves the old bytes of [offset, offset + length) of a segment, as far as
// they lie within the segment's old length. `dedupe`: not again when the
// same range was saved in the period (its oldest bytes are what counts).
void saveRange(OpenFile& file, int32_t segment, uint64_t offset, uint32_t length, const uint8_t* oldBytes,
               bool dedupe) {
  Journal& j = journalOf(file);
  if (!j.periodOpen) startPeriod(file, j);
  if (j.lengths[segment] < 0) noteLength(file, j, segment);
  const int64_t oldLength = j.lengths[segment];
  j.reached[segment] = std::max<int64_t>(j.reached[segment], static_cast<int64_t>(offset + length));
  if (static_cast<int64_t>(offset) >= oldLength || length == 0) return;
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(length, oldLength - static_cast<int64_t>(offset)));
  const uint64_t key = (static_cast<uint64_t>(segment) << 32) | static_cast<uint32_t>(offset);
  if (dedupe) {
    auto found = j.saved.find(key);
    if (found != j.saved.end() && found->second >= n) return;
  }
  if (oldBytes == nullptr && segment == 0 && offset == 0 && n == kHeaderSize && j.diskHeaderValid) {
    oldBytes = j.diskHeader;
  }
  if (oldBytes == nullptr) {
    j.old.resize(n);
    if (kvp::readAt(descriptorOf(file, segment), offset, j.old.data(), n) != n) raise(kErrWrite);
    oldBytes = j.old.data();
  }
  appendRecord(j, kRecordImage, segment, static_cast<uint32_t>(offset), n, oldBytes, n);
  if (dedupe) j.saved[key] = n;
}

}  // namespace

void journalSave(OpenFile& file, int32_t segment, uint64_t offset, uint32_t length, const uint8_t* oldBytes) {
  if (!journaling(file) || segment < 0 || segment >= kMaxSegmentFiles) return;
  saveRange(file, segment, offset, length, oldBytes, true);
}

void journalSaveBlock(OpenFile& file, int32_t segment, uint64_t offset, uint32_t size, const uint8_t* image,
                      const uint8_t* current) {
  if (!journaling(file) || segment < 0 || segment >= kMaxSegmentFiles) return;
  if (image == nullptr || current == nullptr) {
    saveRange(file, segment, offset, size, image, true);
    return;
  }
  // Only the bytes that change need their old values: the write leaves the
  // others as they are, so an earlier save of them stays the oldest.
  uint32_t first = 0;
  while (first + 8 <= size && std::memcmp(image + first, current + first, 8) == 0) first += 8;
  while (first < size && image[first] == current[first]) ++first;
  if (first == size) {
    // Nothing changes, but the period must exist before the write.
    saveRange(file, segment, offset, 0, nullptr, false);
    return;
  }
  uint32_t last = size;
  while (last >= first + 8 && std::memcmp(image + last - 8, current + last - 8, 8) == 0) last -= 8;
  while (last > first && image[last - 1] == current[last - 1]) --last;
  saveRange(file, segment, offset + first, last - first, image + first, false);
}

void journalFlush(OpenFile& file) {
  if (file.journal != nullptr) flushPending(*file.journal);
}

void journalBeforeWrite(OpenFile& file, int32_t segment, uint64_t offset, uint32_t length, const uint8_t* oldBytes) {
  journalSave(file, segment, offset, length, oldBytes);
  journalFlush(file);
}

bool journalEnabled(const OpenFile& file) { return journaling(file); }

void journalNoteHeader(OpenFile& file, const uint8_t* header) {
  if (!journaling(file)) return;
  Journal* j = file.journal;
  if (j == nullptr) {
    j = new (std::nothrow) Journal();
    if (j == nullptr) return;
    j->exclusive = (file.flags & kFileExclusive) != 0;
    file.journal = j;
  }
  std::copy(header, header + kHeaderSize, j->diskHeader);
  j->diskHeaderValid = true;
}

void journalForgetHeader(OpenFile& file) {
  if (file.journal != nullptr) file.journal->diskHeaderValid = false;
}

int64_t journaledWrite(OpenFile& file, int32_t segment, uint64_t offset, const void* bytes, uint32_t length) {
  journalBeforeWrite(file, segment, offset, length);
  return kvp::writeAt(descriptorOf(file, segment), offset, bytes, length);
}

void journalSegmentCreated(OpenFile& file, int32_t segment) {
  if (!journaling(file) || segment <= 0 || segment >= kMaxSegmentFiles) return;
  Journal& j = journalOf(file);
  if (!j.periodOpen) startPeriod(file, j);
  if (j.lengths[0] < 0) noteLength(file, j, 0);
  // A segment made anew has the length it is made with, whatever an earlier
  // one of that number had.
  j.known[segment] = -1;
  appendRecord(j, kRecordCreated, segment, 0, 0, nullptr, 0);
  j.created[segment] = true;
  flushPending(j);
}

bool journalFileOpen(const OpenFile& file) { return file.journal != nullptr && file.journal->fd != 0; }

bool journalPeriodOpen(const OpenFile& file) { return file.journal != nullptr && file.journal->periodOpen; }

void endJournalPeriod(OpenFile& file) {
  if (!journalPeriodOpen(file)) return;
  Journal& j = *file.journal;
  if (j.undoOwed) {
    // The file holds part of a failed operation: it is whole only once the
    // journal is undone. Either way the caller's cache no longer fits.
    rollBackJournalPeriod(file);
    raise(kErrWrite);
  }
  j.pending.clear();
  if (j.end == 0) {
    // Nothing reached the journal, so nothing of the file changed.
    j.periodOpen = false;
    j.saved.clear();
    return;
  }
  if (syncing()) {
    for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
      const kvp::FileDesc fd = descriptorOf(file, s);
      if (fd != 0 && (s == 0 || fd != file.fd) && !kvp::syncFile(fd)) raise(kErrWrite);
    }
  }
  if (!invalidateJournal(j.fd)) raise(kErrWrite);
  syncJournal(j);
  j.periodOpen = false;
  j.saved.clear();
  for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
    if (j.lengths[s] >= 0) j.known[s] = std::max(j.lengths[s], j.reached[s]);
  }
}

void journalForgetLengths(OpenFile& file) {
  if (file.journal == nullptr) return;
  for (int32_t s = 0; s < kMaxSegmentFiles; ++s) file.journal->known[s] = -1;
}

bool rollBackJournalPeriod(OpenFile& file) {
  if (!journalPeriodOpen(file)) return true;
  Journal& j = *file.journal;
  j.diskHeaderValid = false;
  journalForgetLengths(file);
  // Records never written describe no change of the file.
  j.pending.clear();
  if (j.end == 0) {
    j.periodOpen = false;
    j.undoOwed = false;
    j.saved.clear();
    return true;
  }
  const bool ok = replay(j.fd, file.fd, file.path, &file);
  if (ok) {
    j.periodOpen = false;
    j.undoOwed = false;
    j.saved.clear();
  } else {
    j.undoOwed = true;
  }
  return ok;
}

bool journalLookedFor(const OpenFile& file) { return file.journal != nullptr && file.journal->looked; }

bool recoverJournal(OpenFile& file) {
  if (!journaling(file)) return false;
  Journal& j = journalOf(file);
  j.looked = true;
  if (j.periodOpen) {
    // A period of ours that a failure left open: undo it now.
    if (!rollBackJournalPeriod(file)) raise(kErrWrite);
    return true;
  }
  dropRemovedJournal(j);
  if (j.fd == 0) j.fd = openJournalFile(file.path, false);
  if (j.fd == 0) return false;
  j.diskHeaderValid = false;
  journalForgetLengths(file);
  uint8_t head[kHeadSize];
  if (kvp::readAt(j.fd, 0, head, kHeadSize) != kHeadSize || !std::equal(kMagic, kMagic + 8, head)) return false;
  if (!replay(j.fd, file.fd, file.path, &file)) raise(kErrWrite);
  return true;
}

void recoverJournalAtOpen(kvp::FileDesc openFd, const std::string& path, bool exclusive) {
  if (durability() == Durability::None) return;
  const std::string name = journalPath(path);
  kvp::OpenResult opened = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd == 0) return;
  // A read-only open repairs through a descriptor of its own, when the
  // file may be written at all.
  kvp::FileDesc fd = openFd;
  kvp::FileDesc own = 0;
  if (!kvp::isWritable(openFd)) {
    own = exclusive ? 0 : kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone).fd;
    if (own == 0) {
      kvp::closeFile(opened.fd);
      return;
    }
    fd = own;
  }
  uint8_t head[kHeadSize];
  const bool live = kvp::readAt(opened.fd, 0, head, kHeadSize) == kHeadSize && std::equal(kMagic, kMagic + 8, head);
  if (live) {
    // A journal is live only while its writer holds the header lock; one
    // that can be locked belongs to nobody any more.
    // A live holder ends its period soon, a dead one's lock goes with its
    // process (on some systems a moment after it ended): wait a little.
    bool locked = exclusive;
    for (int32_t attempt = 0; !locked && attempt < kOpenLockAttempts; ++attempt) {
      const kvp::LockResult result = kvp::tryLockRegion(fd, kHeaderLockOffset, 1);
      if (result == kvp::LockResult::Locked) {
        locked = true;
      } else if (result == kvp::LockResult::Error) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (locked) {
      try {
        replay(opened.fd, fd, path, nullptr);
      } catch (...) {
      }
      if (!exclusive) kvp::unlockRegion(fd, kHeaderLockOffset, 1);
    }
  }
  kvp::closeFile(opened.fd);
  if (own != 0) kvp::closeFile(own);
}

void closeJournal(OpenFile& file, bool remove) {
  Journal* j = file.journal;
  if (j == nullptr) return;
  if (j->periodOpen) {
    // The file is not whole: the journal stays for the next opener.
    remove = false;
  }
  if (j->fd != 0) {
    kvp::closeFile(j->fd);
    // Only the last opener that keeps the journal open removes it: one that
    // may be opened without sharing is open nowhere else (every keeper opens
    // it shared; another keeper opens it only under the header lock, which
    // this closer holds). Windows refuses the removal of an open file
    // anyway; POSIX would let the others write on into a nameless file.
    if (remove) {
      const std::string name = journalPath(file.path);
      const kvp::OpenResult alone = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyReadWrite);
      if (alone.fd != 0) {
        kvp::closeFile(alone.fd);
        kvp::removeFile(name);
      }
    }
  }
  delete j;
  file.journal = nullptr;
}

}  // namespace kv
