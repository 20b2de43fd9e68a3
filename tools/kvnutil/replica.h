// Making a new file like an existing one (copy, rebuild), and putting a
// rebuilt file in the place of the old one.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvnutil/file_facts.h"

namespace kvnutil {

// A keyed file continues in at most this many segment files, FILE.001 to
// FILE.031.
constexpr int32_t kMaxSegmentFiles = 31;

// After the records are in and the new file is closed: carries over what
// the old file's header holds beyond its layout, when both are of one kind:
// the magic ("[Kvnkey]" or "[Qrtkey]"), the header bytes that belong to
// other programs, and a duplicate counter no lower than the old one (so
// that automatic sequence numbers and duplicate-key counters never come
// round again). False with `message` when the new file's header cannot be
// read or written.
bool carryOverHeader(const std::string& newHostPath, const FileFacts& old, std::string& message);

// The number of segment files (beyond the keyed file itself) that the
// header of the keyed file `hostPath` says are in use; -1 when it cannot
// be read.
int32_t segmentFileCount(const std::string& hostPath);

// The host name of segment `segment` (1..kMaxSegmentFiles) of a keyed file.
std::string segmentFileName(const std::string& hostPath, int32_t segment);

// Moves the keyed file `newHostPath` with its segment files into the place
// of `oldHostPath` and its segment files. The old files (with a journal the
// old file may have) are renamed out of the way first and put back when the
// move fails; afterwards they are removed, or kept under the old name
// followed by ".old" when `keepOld` is set. When there is no old file the
// new one only moves in. False with `message` (saying where the files are)
// on failure.
bool replaceFile(const std::string& oldHostPath, int32_t oldSegments, const std::string& newHostPath,
                 int32_t newSegments, bool keepOld, std::string& message);

// The host name of the library's rollback journal of a data file, which
// lies beside it while it is open for writing (and after a failure).
std::string journalFileName(const std::string& hostPath);

// Removes a keyed file, its journal and its segment files, as far as they
// exist.
void removeFileAndSegments(const std::string& hostPath, int32_t segments);

}  // namespace kvnutil
