// Segment and link files of a keyed file with data blocks.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// The descriptor of segment `segment` (1..31) of the file, opening it (and
// creating it first when the number is above lastSegment) and storing it in
// segFd. Creating writes the keyed file's first 512 bytes marked "seg" to a
// new file (an existing name is refused), sets lastSegment and the header
// changed flag, and for segment 1 segmentSize. Opening falls back to reading
// only when the keyed file is read-only. Link files are followed at most 32
// times, so a cycle fails. Raises 28, 14 (keyed head unreadable), 19 (short
// write; the new file is removed again).
int32_t openSegment(OpenFile& file, int32_t segment);

// Closes segment files 1..31 and clears their entries; cache buffers of
// those files are emptied (call it after the cache has been written back).
void closeSegments(OpenFile& file);

}  // namespace kv
