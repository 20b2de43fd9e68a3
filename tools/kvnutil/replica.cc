/*
 * Finishes the header of a newly written file so that it carries on from the old one, and swaps
 * the new file with its numbered segments into the old one's place by renaming. The header
 * functions read and write the raw bytes through the platform layer, not through the library.
 * replaceFile looks for obstacles before its first rename, moves the old files aside, moves the
 * new ones in, and deletes only at the end, so that a failed swap can be undone by renaming
 * backwards.
 */
#include "tools/kvnutil/replica.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/storage/file_header.h"
#include "platform/file.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

namespace fs = std::filesystem;

namespace {

// Header bytes that this system does not use and other programs may.
constexpr int32_t kForeignKeyed[][2] = {{kv::kHdrForeign1, 4}, {kv::kHdrForeign2, 4}};
// In an indexed file's header, the bytes from here to the end are taken from the old file.
constexpr int32_t kIndexedForeignStart = 18;

// The reason for a failure is dropped, so callers word their own messages. A rename replaces an
// existing target without asking, which is why replaceFile first looks for files in the way.
bool renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// An error while looking counts as "does not exist".
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// Segment 7 of FILE gives FILE.007. The buffer of 8 holds the dot, up to six digits and the
// closing zero.
std::string segmentFileName(const std::string& hostPath, int32_t segment) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03d", segment);
  return hostPath + suffix;
}

bool carryOverHeader(const std::string& newHostPath, const FileFacts& old, std::string& message) {
  const std::string path = libraryPath(newHostPath);
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyReadWrite);
  if (opened.fd == 0) {
    message = newHostPath + ": cannot be opened to finish its header";
    return false;
  }
  uint8_t header[kv::kHeaderSize];
  bool ok = kvp::readAt(opened.fd, 0, header, sizeof header) == static_cast<int64_t>(sizeof header);
  // A short read leaves the kind Unknown, so neither branch below runs and nothing is written over
  // a header that was not read whole.
  const kv::FileKind kind = ok ? kv::recognizeFileKind(header, sizeof header) : kv::FileKind::Unknown;
  // When the kinds differ, neither branch applies: the new header stays as it is and the call
  // still succeeds.
  if (ok && kind == kv::FileKind::Keyed && !old.indexed) {
    std::memcpy(header, old.head, kv::kMagicLength);
    for (const auto& range : kForeignKeyed) std::memcpy(header + range[0], old.head + range[0], range[1]);
    // The larger of the two counters is kept: with 120 in the new file and 500 in the old one,
    // numbering goes on from 500. The old header's value is already decoded, while the new one is
    // still big-endian bytes.
    const uint32_t counter = kv::getBE32(header + kv::kHdrDuplicateCounter);
    const uint32_t keep = counter > old.header.duplicateCounter ? counter : old.header.duplicateCounter;
    // The header write advances the change counter, so that nobody trusts
    // blocks cached before.
    kv::prepareHeaderWrite(header, keep, (header[kv::kHdrFlagsA] & kv::kFlagACounterCheck) != 0);
    ok = kvp::writeAt(opened.fd, 0, header, sizeof header) == static_cast<int64_t>(sizeof header);
  } else if (ok && kind == kv::FileKind::Indexed && old.indexed) {
    // The bytes between the magic and offset 18 stay those of the new file, since they are not
    // copied from the old one.
    std::memcpy(header, old.head, kv::kMagicLength);
    std::memcpy(header + kIndexedForeignStart, old.head + kIndexedForeignStart,
                kv::kHeaderSize - kIndexedForeignStart);
    ok = kvp::writeAt(opened.fd, 0, header, sizeof header) == static_cast<int64_t>(sizeof header);
  }
  // Closing happens whether or not the header was written, and a failed close is reported like a
  // failed write.
  const bool closed = kvp::closeFile(opened.fd);
  if (!ok || !closed) {
    message = newHostPath + ": its header cannot be finished";
    return false;
  }
  return true;
}

int32_t segmentFileCount(const std::string& hostPath) {
  const kvp::OpenResult opened = kvp::openFile(libraryPath(hostPath), kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) return -1;
  uint8_t header[kv::kHeaderSize];
  const bool ok = kvp::readAt(opened.fd, 0, header, sizeof header) == static_cast<int64_t>(sizeof header);
  kvp::closeFile(opened.fd);
  if (!ok) return -1;
  // Only a keyed file has segments, so any other kind gives 0, which callers can tell from the -1
  // of a failed read.
  if (kv::recognizeFileKind(header, sizeof header) != kv::FileKind::Keyed) return 0;
  return header[kv::kHdrLastSegment];
}

// Files that do not exist are passed over and errors are ignored. A count above kMaxSegmentFiles
// is cut to it.
void removeFileAndSegments(const std::string& hostPath, int32_t segments) {
  std::error_code ec;
  fs::remove(hostPath, ec);
  fs::remove(journalFileName(hostPath), ec);
  for (int32_t s = 1; s <= segments && s <= kMaxSegmentFiles; ++s) fs::remove(segmentFileName(hostPath, s), ec);
}

std::string journalFileName(const std::string& hostPath) { return hostPath + ".jnl"; }

bool replaceFile(const std::string& oldHostPath, int32_t oldSegments, const std::string& newHostPath,
                 int32_t newSegments, bool keepOld, std::string& message) {
  const std::string aside = oldHostPath + ".old";
  // A journal left under the name would be replayed into the new file by
  // its first opener.
  if (exists(journalFileName(newHostPath))) {
    message = journalFileName(newHostPath) + " is in the way (the new file was not closed cleanly)";
    return false;
  }
  if (!exists(oldHostPath)) {
    if (exists(journalFileName(oldHostPath))) {
      message = journalFileName(oldHostPath) + " is in the way (the journal of a file that is gone)";
      return false;
    }
    // Nothing to replace: the new file and its segment files only move in.
    for (int32_t s = 1; s <= kMaxSegmentFiles; ++s) {
      // All 31 numbers are checked, not just those up to newSegments: a stray FILE.005 beside a
      // new file with two segments would otherwise pass for one of its own.
      if (exists(segmentFileName(oldHostPath, s))) {
        message = segmentFileName(oldHostPath, s) + " is in the way (a segment file without its keyed file)";
        return false;
      }
    }
    bool moved = renameFile(newHostPath, oldHostPath);
    int32_t s = 1;
    for (; moved && s <= newSegments && s <= kMaxSegmentFiles; ++s) {
      moved = renameFile(segmentFileName(newHostPath, s), segmentFileName(oldHostPath, s));
    }
    if (!moved) {
      message = "the new file " + newHostPath + " cannot be moved to " + oldHostPath;
      return false;
    }
    return true;
  }
  if (exists(aside)) {
    message = aside + " is in the way; move it elsewhere first";
    return false;
  }
  // The old file and every segment file it may have (also beyond the
  // header's count, so that none is left to be taken for a new one's).
  std::vector<std::pair<std::string, std::string>> movedAside;
  // Undoes the renames in reverse order, newest first.
  auto putBack = [&]() {
    for (auto it = movedAside.rbegin(); it != movedAside.rend(); ++it) renameFile(it->second, it->first);
  };
  // Only renames that succeeded are noted, so putBack never touches a file that did not move.
  auto moveAside = [&](const std::string& from, const std::string& to) {
    if (!renameFile(from, to)) return false;
    movedAside.emplace_back(from, to);
    return true;
  };
  if (!moveAside(oldHostPath, aside)) {
    message = oldHostPath + " cannot be renamed (is it open in another program?); the rebuilt file is " +
              newHostPath;
    return false;
  }
  for (int32_t s = 1; s <= kMaxSegmentFiles; ++s) {
    const std::string segment = segmentFileName(oldHostPath, s);
    // Segments within the header's count must be there. With oldSegments 2, a missing FILE.002
    // makes the rename fail and stops the swap, while FILE.003 to FILE.031 are moved only where
    // they exist.
    if (s > oldSegments && !exists(segment)) continue;
    // The segment number follows the new base name, so FILE.001 becomes FILE.old.001 and the set
    // kept aside still has matching names.
    if (!moveAside(segment, segmentFileName(aside, s))) {
      putBack();
      message = segment + " cannot be renamed; the old file is unchanged and the rebuilt one is " + newHostPath;
      return false;
    }
  }
  // The old file's journal stays with the old file.
  if (exists(journalFileName(oldHostPath)) &&
      !moveAside(journalFileName(oldHostPath), journalFileName(aside))) {
    putBack();
    message = journalFileName(oldHostPath) + " cannot be renamed; the old file is unchanged and the rebuilt one is " +
              newHostPath;
    return false;
  }
  std::vector<std::pair<std::string, std::string>> movedIn;
  auto undoMoveIn = [&]() {
    for (auto it = movedIn.rbegin(); it != movedIn.rend(); ++it) renameFile(it->second, it->first);
  };
  bool moved = renameFile(newHostPath, oldHostPath);
  if (moved) movedIn.emplace_back(newHostPath, oldHostPath);
  for (int32_t s = 1; moved && s <= newSegments && s <= kMaxSegmentFiles; ++s) {
    moved = renameFile(segmentFileName(newHostPath, s), segmentFileName(oldHostPath, s));
    if (moved) movedIn.emplace_back(segmentFileName(newHostPath, s), segmentFileName(oldHostPath, s));
  }
  if (!moved) {
    // The order matters: the new files must leave the old names before the old files return to
    // them, or putBack would rename over the rebuilt ones.
    undoMoveIn();
    putBack();
    message = "the rebuilt file " + newHostPath + " cannot be moved in place; the old file is unchanged";
    return false;
  }
  // Reached only once every new file is in place. The full range is removed because segments
  // beyond oldSegments may have been moved aside too.
  if (!keepOld) removeFileAndSegments(aside, kMaxSegmentFiles);
  return true;
}

}  // namespace kvnutil
