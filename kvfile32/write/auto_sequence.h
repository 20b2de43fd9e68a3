// Automatic sequence values: key segments whose attribute flags have one of
// 0x0200, 0x0800 or 0x1000 take a number from the file's duplicateCounter
// when a new record carries 0 there.
//
// The value of such a segment is located in the record as the key builder
// locates the segment's source (key area, whole data part, or data field n,
// shifted by the segment's offset), over the segment's length byte taken
// whole (all 8 bits). It is read in one of two forms:
// - decimal (0x0800 or 0x1000): digits, with blanks and 0x00 bytes before
//   them and after them; the number assigned is written right-aligned,
//   padded with "0" characters (0x0800) or blanks (0x1000);
// - integer (0x0200 alone): an unsigned byte, a signed 16-bit or a 32-bit
//   number of 1, 2 or 4 bytes, least significant byte first.
// A segment that already holds a number other than 0 keeps it; a larger one
// raises duplicateCounter to it. A segment that holds no number at all is
// left alone. A data field shorter than the segment is widened first, when
// the record has room for it.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Fills the automatic sequence values of the record image `image` (one of
// the file's record buffers, recordBufSize bytes) for a write with `mode`.
// `lengthBasis` is the record length a widened field is measured against
// (the caller's record length; for a partial write the image's data
// length). Returns true when some segment carried its own value (the
// counter is then not advanced for the new record).
//
// Changes: the image; duplicateCounter (and flags bit 0x0004) when a record
// carries a larger value. Raises, before the image is changed:
// - 7: a value shorter than its segment with a segment offset, in a file
//   whose fields carry their length, in the key area or the whole data part,
//   or in a field the record does not have; an integer segment whose length
//   is not 1, 2 or 4;
// - 13: widening the field would pass maxRecordLength;
// - 3: a value of 0 in a write that may replace (mode bit 0x0002): numbers
//   are given only by inserts;
// - 4: the number does not fit the segment, or the counter has run out.
bool fillAutoSequence(OpenFile& file, uint8_t* image, int32_t mode, int32_t lengthBasis);

}  // namespace kv
