// The rollback journal of a data file.
//
// Beside every keyed or indexed file that this library writes lies, while
// the file is open, its journal: the file's name followed by ".jnl". Before
// the first byte of the data file (or of one of its segment files) is
// changed in a "journal period", the journal receives what that write will
// replace: the old header, the old image of every block or record range
// written in place, the old length of every file the period extends, and
// the number of every segment file the period creates. The period ends when
// the file is whole again: after the header release of an operation (the
// dirty blocks and the header are written), after a commit, or at the end
// of every operation of an exclusively opened file; the journal is then
// invalidated (its head is zeroed; the file itself is removed at close).
//
// A period that does not end (the process was killed, or a write failed) is
// undone by replaying the journal: the images are written back, newest
// first, the files are cut back to their old lengths, created segment files
// are removed, and the header gets a change counter one beyond any it had,
// so that every other process drops what it cached. The next opener of the
// file, or the next header locker, replays a journal it finds valid; a
// failing write replays its own at once.
//
// Format (all numbers big-endian):
//   head, 32 bytes: "[Kvnjnl]", version 2 (32-bit), salt (32-bit), 12 zero
//     bytes, CRC-32 of the 28 bytes before it
//   records, one after the other from offset 32, each a 16-byte head and a
//   payload: kind (1 = old bytes, 2 = old length, 3 = created segment),
//   segment number (0 = the data file), 2 zero bytes, offset (32-bit), length
//   (32-bit; for kind 2 the old file length, no payload), the record check
//   (32-bit, journal.cc: fastSum) of the salt, the 12 head bytes before it
//   and the payload. Version 1 (a CRC-32 as the record check) is still read.
// Records are read up to the first that is incomplete or does not check:
// a write of the data file is made only after its record is complete, so an
// incomplete record never describes a change that reached the data file,
// and a record of an earlier period (another salt) ends the journal too.
//
// Contract: the journal functions are called by the thread that holds the
// environment's operationLock for the file, with the header lock held (or
// the file opened exclusively), which keeps every other writer out of both
// files. Files that were not opened through the open path (no handle) and
// files opened read-only keep no journal.
#pragma once

#include <cstdint>
#include <string>

#include "open_file.h"
#include "platform/file.h"

namespace kv {

// The journal's name for a data file's path.
std::string journalPath(const std::string& dataPath);

// To be called before every write of the library into the file or one of its
// segment files (segment 0 = the file's own descriptor). Starts a period
// when none is open and saves what the write replaces. Raises 19 when the
// journal cannot be written; the data file is then untouched.
// `oldBytes`, when given, are the bytes the range holds on disk now (the
// block cache keeps them), which spares the read.
void journalBeforeWrite(OpenFile& file, int32_t segment, uint64_t offset, uint32_t length,
                        const uint8_t* oldBytes = nullptr);

// The same without writing the journal yet: several ranges saved so go to
// the journal in one write at journalFlush (or the next journalBeforeWrite),
// which must come before any of them is written.
void journalSave(OpenFile& file, int32_t segment, uint64_t offset, uint32_t length, const uint8_t* oldBytes);
void journalFlush(OpenFile& file);

// Saves a block about to be written: `image` is the block as it stands on
// disk, `current` what will be written (both as on disk; null when not at
// hand, then the whole block is saved). Only the changed span is saved.
void journalSaveBlock(OpenFile& file, int32_t segment, uint64_t offset, uint32_t size, const uint8_t* image,
                      const uint8_t* current);

// Whether the file keeps a journal (durability, open mode).
bool journalEnabled(const OpenFile& file);

// The header bytes now on disk (just read under the header lock, or just
// written), kept so that the journal need not read them again; forgotten
// when the header lock goes.
void journalNoteHeader(OpenFile& file, const uint8_t* header);
void journalForgetHeader(OpenFile& file);

// Forgets the file lengths the journal keeps from its last period (another
// process has written the file).
void journalForgetLengths(OpenFile& file);

// journalBeforeWrite and the write itself; returns what kvp::writeAt returns.
int64_t journaledWrite(OpenFile& file, int32_t segment, uint64_t offset, const void* bytes, uint32_t length);

// The segment number of a descriptor of the file (0 for its own).
int32_t segmentOfDescriptor(const OpenFile& file, kvp::FileDesc fd);

// To be called before a segment file is created.
void journalSegmentCreated(OpenFile& file, int32_t segment);

// Whether the file has its journal open.
bool journalFileOpen(const OpenFile& file);

// Whether a period is open.
bool journalPeriodOpen(const OpenFile& file);

// Ends the open period: the file's writes are complete. With fsync
// durability the data files are synced first. Raises 19 when a sync fails
// (the period stays open then).
void endJournalPeriod(OpenFile& file);

// Undoes the open period from its journal and ends it; nothing without an
// open period. The caller drops the cache and re-reads the header. False
// when the replay failed (the journal stays valid for the next locker).
bool rollBackJournalPeriod(OpenFile& file);

// Replays a journal that a dead holder left behind. Called with the header
// lock just taken (or at the open of an exclusive file); true when it
// replayed one (the caller then drops its cache and re-reads the header).
// Raises 19 when the replay failed.
bool recoverJournal(OpenFile& file);

// Whether recoverJournal has run for the open file (the first header lock
// looks whatever the change counter says: the open may have found the
// journal's holder still alive).
bool journalLookedFor(const OpenFile& file);

// At open, before the file's head is read: when a valid journal lies beside
// the file and no other opener holds the header lock (or the open is
// exclusive), replays it; a read-only open does so through a writable
// descriptor of its own when it can have one. A failure is left to the next
// header locker.
void recoverJournalAtOpen(kvp::FileDesc fd, const std::string& path, bool exclusive);

// At close or when the record is freed: closes the journal and, with
// `remove`, removes its file (only when no period is open; the caller holds
// the header lock or the file is exclusive).
void closeJournal(OpenFile& file, bool remove);

}  // namespace kv
