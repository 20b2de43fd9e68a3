// Opening and closing keyed and indexed files.
//
// An OpenFile lives from a successful open to its close: it is created here,
// given a handle (file_handles.h), linked at the head of its environment's
// openFiles under the environment's listLock, and freed by close (or, when
// closed during a transaction, by finishClosedFile when the transaction
// ends, or by the environment's teardown).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "open_file.h"

namespace kv {

struct Environment;

// Open flags.
enum : int32_t { kOpenReadOnly = 0x0200, kOpenExclusive = 0x0400 };

// Resolves a caller's file name into the path the library opens and knows
// the file by (composition with the current directory, short form). False
// when no path fits in 255 characters (or the name is null).
bool resolveName(const char* name, std::string& path);

// The steps of resolveName, apart for tests. composeName composes `name`
// with the directory `dir` ("C:\DATA" or "\\server\share\dir"): a
// name with a drive letter or a network name, or a directory of fewer than 3
// or more than 255 characters, leaves nothing to compose (false); a name
// that begins with one backslash starts at the directory's root (its drive,
// or its server and share); any other is appended with one backslash
// between. shortFormByComponents builds the short form of an existing path
// by looking each component up in its parent directory and taking its short
// name, or its long name when it has none; false when a component is
// missing or the result passes 255 characters.
bool composeName(const std::string& dir, const std::string& name, std::string& composed);
bool shortFormByComponents(const std::string& path, std::string& shortPath);

// Size of an OpenFile's variable area: four key buffers of keyBufSize bytes
// and three record buffers of recordBufSize bytes.
size_t variableAreaSize(const OpenFile& file);

// Points the key and record buffers into `area` (variableAreaSize bytes,
// zero-filled) and marks the position key empty (its first byte 255).
void layOutVariableArea(OpenFile& file, uint8_t* area);

// Opens a file in `env`; returns its handle. The calling thread must have
// made `env` its current environment. Raises the open errors: 1 (cannot be
// opened, a name that fits no path, a view name), 33 (no such file), 5 (not
// a keyed or indexed file), 12 (bad key descriptions), 31 (protection), 8.
// A failure leaves nothing behind: a file refused after it was listed is
// closed again. The new file stays the thread's currentFile.
int32_t openFile(Environment& env, const char* name, const uint8_t* password, int32_t passwordLength,
                 int32_t flags);

// Closes a selected file as KVK_close does. Raises 38 when the header lock
// cannot be taken (the file then stays open) and the write errors of the
// header unlock. During a transaction the file is only marked closed (flag
// 0x0100) and stays listed.
void closeFile(OpenFile& file);

// Finishes a file closed during a transaction (when the transaction ends):
// frees everything and unlinks it. listLock held; the header must already be
// unlocked and the file's dirty blocks written or dropped.
void finishClosedFile(OpenFile& file);

// Closes a listed file whatever happens: as KVK_close does, but never left
// for a transaction to finish, and with failures of the header lock or of
// writing swallowed; the file is always unlinked and freed. Used by the
// environment's teardown and for an open that fails after listing its file.
// listLock not held by the caller.
void closeFileForced(OpenFile& file);

// Frees an OpenFile that is not (or no longer) listed anywhere: its block
// cache, segment files, cipher tables, restriction slots, kept-lock chunks,
// its descriptor (when `closeDescriptor`) and its memory.
void freeOpenFile(OpenFile* file, bool closeDescriptor);

}  // namespace kv
