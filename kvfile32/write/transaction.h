// Transactions of an environment.
//
// A transaction belongs to an Environment, not to a file: while it is open
// every file of the environment keeps its changed blocks in its cache (the
// cache grows instead of writing them back) and every file it changed keeps
// its header lock (flags bit 0x0800), so that no other process sees or
// changes the file until commit or rollback. Writes that cannot wait in the
// cache (record slots of files without data blocks, records of indexed
// files) are undone from the undo log (undo_log.h).
//
// Commit writes each file's changed blocks between two header writes: the
// first sets the commit-in-progress flag (kFlagBCommitWriting, header byte 255
// 0x20) with a new change counter, the second clears it, so that a process
// that opens the file after an interrupted commit knows not to trust what it
// had cached. Rollback drops every changed block, restores what was written
// directly, re-reads each header and loses every position.
//
// Both end with every file released: changed files give their header lock
// back (with force), every kept record lock goes, files closed during the
// transaction are closed for real, and the cache buffers the transaction
// added are freed.
//
// Locks: commit and rollback hold the environment's listLock and its
// operationLock for their whole run (listLock first), so no operation of the
// environment starts or runs between two of its files. The caller holds
// neither operationLock (the listLock it may hold).
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

struct Environment;

// Opens a transaction: 0, or 36 when one is already open (then nothing
// changes). Takes no lock and touches no file. Never raises.
int32_t beginTransaction(Environment& env);

// Commits the open transaction. Raises 37 when none is open. A failure while
// writing one file back (19, or the header lock's 38 for a file that had
// lost it) does not stop the others: that file's unwritten changes are
// dropped, its header keeps the commit-in-progress flag when it was already
// written with it, every file is still released as above, and the first
// failure is raised at the end.
void commitTransaction(Environment& env);

// Rolls the open transaction back. Raises 37 when none is open. A file whose
// header cannot be re-read (14, 15) or whose direct writes cannot be undone
// (19) does not stop the others; every file is released as above and the
// first failure is raised at the end.
void rollbackTransaction(Environment& env);

}  // namespace kv
