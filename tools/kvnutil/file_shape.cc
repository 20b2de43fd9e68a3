#include "tools/kvnutil/file_shape.h"

#include "kvfile32.h"
#include "kvfile32/storage/file_header.h"
#include "platform/file.h"

namespace kvnutil {

bool shapeOf(int32_t handle, FileShape& s) {
  const OpenFile* f = KVK_deffh(handle);
  if (f == nullptr || f == reinterpret_cast<OpenFile*>(-1)) return false;
  s = FileShape();
  s.indexed = f->blockSize == 0;
  s.dataBlocks = f->segUnit > 0;
  s.keysOnly = !s.indexed && f->maxRecordLength == 0;
  s.duplicatePrimary = !s.indexed && (f->keyFlags[0] & 0x20) != 0;
  s.keyLength = f->keyLength;
  s.maxRecordLength = f->maxRecordLength;
  s.keyBufSize = f->keyBufSize;
  s.recordBufSize = f->recordBufSize;
  s.lastKey = f->lastKey;
  s.recordCount = static_cast<uint32_t>(f->recordCount);
  s.readOnly = !f->writable || (f->flags & kFileReadOnly) != 0;
  // Indexed files have no fields; keyed ones a separator byte unless their
  // fields are length-prefixed (-1).
  s.record.fields = !s.indexed && f->fieldSeparator >= 0;
  s.record.separator = static_cast<char>(s.record.fields ? f->fieldSeparator : 0);
  s.record.keysOnly = s.keysOnly;
  if (s.indexed) {
    s.mostRecords = s.recordCount + 1ull;
  } else {
    const int64_t length = kvp::fileLength(f->fd);
    const uint64_t own = length > 0 ? static_cast<uint64_t>(length) : 0;
    // Segment files hold at most segmentSize bytes each, or as much as the
    // keyed file itself.
    const uint64_t segment = f->segmentSize > 0 && static_cast<uint64_t>(f->segmentSize) > own
                                 ? static_cast<uint64_t>(f->segmentSize)
                                 : own;
    const uint64_t blockSize = f->blockSize > 0 ? static_cast<uint64_t>(f->blockSize) : 1024;
    const uint64_t segments = f->header[kv::kHdrLastSegment];
    const uint64_t blocks = own / blockSize + 1 + segments * (segment / blockSize + 1);
    s.mostRecords = blocks * 255;
  }
  return true;
}

}  // namespace kvnutil
