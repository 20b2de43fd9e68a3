// Physical-order ("raw") reading switch.
//
// In physical-order reading the next and previous steps walk the data blocks
// in address order instead of a key tree; the walk itself belongs to the
// positioning code. Here only the switch: the flag, and a starting position
// at the file's first block when the file has none.
#include "kvfile32/storage/raw_read.h"

#include <cstring>

#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"

namespace kv {

int32_t switchRawRead(OpenFile& file, int32_t mode) {
  const int32_t previous = (file.flags & kFilePhysical) != 0 ? 1 : 0;
  const int32_t wanted = mode == 1 ? 1 : 0;
  if (wanted == previous) return previous;
  OperationLockGuard operation(file);
  if (wanted == 1) {
    if (file.segUnit == 0) raise(kErrKeyNumber);  // no data blocks to walk
    file.flags |= kFilePhysical;
    if (file.positionAddress == 0) {
      file.positionAddress = kFirstBlockOffset;
      if (file.positionKey != nullptr && file.keyBufSize > 0) {
        std::memset(file.positionKey, 0, static_cast<size_t>(file.keyBufSize));
      }
    }
  } else {
    file.flags &= ~kFilePhysical;
  }
  return previous;
}

}  // namespace kv
