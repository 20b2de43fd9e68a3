// Segment and link files.
//
// Segment s of a keyed file lives under the keyed file's name with ".NNN"
// appended. Under that name there is either the segment file itself (bytes
// 4..7 "seg]") or a link file ("lnk]") whose bytes 8..67 name, padded with
// blanks, the file to use instead, which may be another link. Link names are
// Windows paths; the platform layer maps them to the host.
#include "kvfile32/storage/segment_files.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/journal.h"
#include "platform/file.h"

namespace kv {

namespace {

// A chain of more link files than this is taken for a cycle: the open fails
// with 28 rather than going round for ever.
constexpr int32_t kMaxLinkHops = 32;

constexpr size_t kMarkOffset = 4;  // "seg]" / "lnk]"
constexpr size_t kLinkNameOffset = 8;
constexpr size_t kLinkNameLength = 60;  // bytes 8..67

bool hasMark(const uint8_t* head, const char* mark) { return std::memcmp(head + kMarkOffset, mark, 4) == 0; }

// The target name of a link file: bytes 8..67 without the trailing blanks
// (a zero byte also ends it, so that no garbage after it is taken along).
std::string linkTarget(const uint8_t* head) {
  const char* name = reinterpret_cast<const char*>(head + kLinkNameOffset);
  size_t length = 0;
  while (length < kLinkNameLength && name[length] != '\0') ++length;
  while (length > 0 && name[length - 1] == ' ') --length;
  return std::string(name, length);
}

// Closes a descriptor when the scope is left without release().
class DescGuard {
 public:
  explicit DescGuard(kvp::FileDesc fd) : fd_(fd) {}
  ~DescGuard() {
    if (fd_ != 0) kvp::closeFile(fd_);
  }
  kvp::FileDesc fd() const { return fd_; }
  kvp::FileDesc release() {
    kvp::FileDesc fd = fd_;
    fd_ = 0;
    return fd;
  }
  DescGuard(const DescGuard&) = delete;
  DescGuard& operator=(const DescGuard&) = delete;

 private:
  kvp::FileDesc fd_;
};

// Creates segment `segment` under `name`: a copy of the keyed file's first
// 512 bytes marked "seg". A file that cannot be completed is removed again,
// so that a later attempt is not refused because the name is taken.
void createSegment(OpenFile& file, int32_t segment, const std::string& name) {
  // A rollback removes the segment again.
  journalSegmentCreated(file, segment);
  kvp::OpenResult created = kvp::createFileExclusive(name, kvp::Share::DenyNone);
  if (created.fd == 0) raise(kErrSegmentNumber);
  int32_t failure = kOkay;
  {
    DescGuard guard(created.fd);
    uint8_t head[kFileHeadSize];
    if (kvp::readAt(file.fd, 0, head, sizeof head) != static_cast<int64_t>(sizeof head)) {
      failure = kErrSeek;
    } else {
      std::memcpy(head + kMarkOffset, "seg", 3);
      if (kvp::writeAt(created.fd, 0, head, sizeof head) != static_cast<int64_t>(sizeof head)) failure = kErrWrite;
    }
  }
  if (failure != kOkay) {
    kvp::removeFile(name);
    raise(failure);
  }
  if (segment == 1) {
    // From now on every segment may grow to the size the keyed file has.
    const int64_t length = kvp::fileLength(file.fd);
    file.segmentSize = length < 0 ? 0 : length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  }
  file.header[kHdrLastSegment] = static_cast<uint8_t>(segment);
  file.flags |= kFileHeaderChanged;
}

// Opens `name` for the segment: for reading and writing, or for reading
// only when the keyed file itself is read-only and writing is refused.
kvp::FileDesc openName(const OpenFile& file, const std::string& name) {
  kvp::OpenResult opened = kvp::openFile(name, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd == 0 && (file.flags & kFileReadOnly) != 0) {
    opened = kvp::openFile(name, kvp::Access::Read, kvp::Share::DenyNone);
  }
  if (opened.fd == 0) raise(kErrSegmentNumber);
  return opened.fd;
}

}  // namespace

int32_t openSegment(OpenFile& file, int32_t segment) {
  if (segment < 1 || segment >= kMaxSegmentFiles) raise(kErrSegmentNumber);
  const std::string own = segmentFileName(file.path, segment);
  if (segment > file.header[kHdrLastSegment]) {
    createSegment(file, segment, own);
  } else if (file.segFd[segment] != 0) {
    return file.segFd[segment];
  }

  std::string name = own;
  for (int32_t hop = 0; hop <= kMaxLinkHops; ++hop) {
    DescGuard opened(openName(file, name));
    uint8_t head[kHeaderSize];
    if (kvp::readAt(opened.fd(), 0, head, sizeof head) != static_cast<int64_t>(sizeof head)) {
      raise(kErrSegmentNumber);
    }
    if (hasMark(head, "seg]")) {
      file.segFd[segment] = opened.release();
      return file.segFd[segment];
    }
    if (!hasMark(head, "lnk]")) raise(kErrSegmentNumber);
    name = linkTarget(head);
    if (name.empty()) raise(kErrSegmentNumber);
  }
  raise(kErrSegmentNumber);
}

void closeSegments(OpenFile& file) {
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    const kvp::FileDesc fd = file.segFd[s];
    if (fd == 0) continue;
    // No buffer may go on naming a descriptor that is closed (and whose
    // number a later open may get).
    forgetSegmentBlocks(file, fd);
    if (fd != file.fd) kvp::closeFile(fd);
    file.segFd[s] = 0;
  }
}

}  // namespace kv
