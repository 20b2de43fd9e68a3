// Segment and link files of a keyed file with data blocks.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// The descriptor of segment `segment` (1..31) of the file, opening it (and
// creating it first when the number is above lastSegment) and storing it in
// segFd. Link files are followed, a bounded number of times. Raises 28, 14,
// 19.
int32_t openSegment(OpenFile& file, int32_t segment);

// Closes segment files 1..31 and clears their entries.
void closeSegments(OpenFile& file);

}  // namespace kv
