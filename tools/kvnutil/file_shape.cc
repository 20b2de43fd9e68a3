#include "tools/kvnutil/file_shape.h"

#include "kvfile32.h"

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
  return true;
}

}  // namespace kvnutil
