// The undo log of a transaction: what a rollback needs to bring back a file
// whose changes do not all wait in the block cache.
//
// Inside a transaction every changed block of a keyed file stays in its
// cache until commit, and a rollback simply drops it. Some writes cannot
// wait that way: a file without data blocks writes its record slots, and
// with them its header, straight to the file, and an indexed file writes its
// records and its record count directly. For such a file the log keeps
//   - the header as it stood on disk before the transaction first changed
//     the file (its "image"), and
//   - the old bytes of every range written directly, saved before the write.
// A rollback writes the saved ranges back, newest first (so the oldest bytes
// of a range written twice win), then the header image, with a change
// counter that moves on rather than back, so that every other process
// discards what it cached in between.
//
// The log is kept per open file, beside the OpenFile (which the server sees
// and which this file leaves alone), and lives from the first change of the
// file in a transaction to the transaction's end.
//
// Contract of every function here: the calling thread holds the
// environment's operationLock on behalf of the file. The recording functions
// also need the file's header lock (or an exclusive open), since the log is
// only true while no other process can change the file; they do nothing
// outside a transaction.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

struct Environment;

// Largest range one directly written piece may cover (a record slot of the
// largest record is well below this).
constexpr int32_t kMaxDirectWrite = 1 << 20;

// Marks the file as changed by the open transaction (flags bit 0x0800), so
// that its header lock stays held until commit or rollback whatever happens
// to the operation in progress, and saves the header image the first time.
// Writes and removals call it when they start changing a file inside a
// transaction, before anything of the file changes (on disk or in its header
// copy). Outside a transaction it does nothing. Raises 15 when the header
// cannot be read, 8, and 17 when the header lock is not held.
void noteTransactionChange(OpenFile& file);

// To be called before a piece of the file is written directly (not through
// the block cache) inside a transaction: notes the change as above and saves
// `oldBytes`, the `length` bytes now at file offset `offset` of the keyed or
// indexed file itself, for a rollback to write back. Outside a transaction
// it does nothing. Raises 32 for an offset that is negative or a range that
// goes beyond 2 GiB, 7 for a length outside 0..kMaxDirectWrite (0 records
// nothing), 8, and the errors of noteTransactionChange.
void recordDirectWrite(OpenFile& file, int32_t offset, const uint8_t* oldBytes, int32_t length);

// The same, reading the old bytes from the file itself. Bytes beyond the
// file's end have nothing to restore and are not saved. Raises 15 when the
// read fails, and the errors of recordDirectWrite.
void saveBeforeDirectWrite(OpenFile& file, int32_t offset, int32_t length);

// Whether the file has a log (it was noted as changed in the transaction).
bool hasUndoLog(const OpenFile& file);

// Writes the saved ranges back (newest first) and then the header image,
// and forgets the log. The caller holds the file's header lock and will
// re-read the header afterwards. Nothing happens without a log. Raises 19
// when a write fails (the log is forgotten all the same: a half-applied log
// cannot be applied again).
void applyUndoLog(OpenFile& file);

// Forgets the file's log (at commit, or when it must not be applied).
void dropUndoLog(const OpenFile& file);

// Forgets every log of the environment's files, also of files already
// freed; at the end of every commit and rollback.
void dropEnvironmentUndoLogs(const Environment& env);

}  // namespace kv
