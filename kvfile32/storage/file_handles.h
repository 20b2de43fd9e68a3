// File handles: 32-bit values that name open files, mapped through a table
// (never a pointer cast), safe against any value.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Gives the file a new handle (never 0 or -1, unique among open files) and
// stores it in file.handle. Raises 8.
int32_t registerFile(OpenFile& file);

// Forgets the file's handle.
void unregisterFile(OpenFile& file);

// Whether `handle` still names `file`. Looks only at the table, never at
// the file, so it may be asked about a file that another thread has freed.
bool handleNamesFile(int32_t handle, const OpenFile* file);

// The selection step of every export that takes a handle: validates the
// handle (open file, listed in its environment's openFiles under the
// listLock, not closed during a transaction), clears currentAddress,
// nextPiece and the lock-asked flag, and makes the file the thread's
// currentFile and its environment the current environment. Raises 2.
OpenFile& selectFile(int32_t handle);

}  // namespace kv
