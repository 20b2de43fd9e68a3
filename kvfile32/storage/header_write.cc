// Writing the header copy of an open keyed file.
//
// Every header write advances the change counter. That counter is the only
// thing other processes compare to learn that their cached blocks may be
// stale, which is why the cache writes the header before the first block of
// a lock period reaches the disk (touchHeader).
#include "kvfile32/storage/header_write.h"

#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/journal.h"

namespace kv {

void writeHeader(OpenFile& file) {
  // An indexed file has no change counter: its header bytes after the
  // record count belong to other programs and must not be rewritten here.
  if (file.blockSize == 0) return;
  // The in-memory copy carries the counter check only while the open file
  // has it in force; otherwise the write switches it off on disk.
  prepareHeaderWrite(file.header, file.duplicateCounter, (file.flagsA & kFlagACounterCheck) != 0);
  journalBeforeWrite(file, 0, 0, kHeaderSize);
  journalForgetHeader(file);
  writeHeaderBytes(file.fd, file.header);
  journalNoteHeader(file, file.header);
  file.flags &= ~kFileHeaderChanged;
}

void touchHeader(OpenFile& file) {
  if (file.headerTouched != 0) return;
  writeHeader(file);
  // Marked only once the write went through: after a failed write the next
  // block write-back must try again, so that no block reaches the disk
  // before the counter has moved.
  file.headerTouched = 1;
}

}  // namespace kv
