// Views: names with "@" opened as logical views of the views runtime.
//
// A view is an OpenFile with `view` 1 and the runtime's object number in
// `viewObject`; it has no data file, no header lock and no cache. Its
// record buffers hold 8192 data bytes; it has no key area, and its four key
// buffers are one byte each (255, the empty key).
//
// Threads: a view is used as files are, under its environment's
// operationLock; the runtime is called under the views lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "open_file.h"

namespace kv {

struct Environment;

enum : int32_t {
  kViewRecordLength = 8192,
  kViewRecordBufSize = 8201,
  kViewBlockRequest = 10240,  // the size asked of each ReadBlock$
};

// The records a view handed out through KVK_getpos, by their tokens. A
// view keeps the most recent kMaxSavedPositions of them: a client that asks
// for the position of every record of a long scan must not make the library
// keep a copy of the whole view; the token of a copy given up names nothing.
enum : size_t { kMaxSavedPositions = 10000 };
struct ViewPositions {
  std::map<int32_t, std::string> saved;
  int32_t current = 0;     // token of the current record's copy; 0 = none yet
  int32_t nextToken = 1;
};

// Opens the view part of `name` (after its first "@") in `env`, which the
// calling thread has made its current environment. Returns the new handle
// (the file is the thread's currentFile), or -1 when the runtime cannot be
// bound, the object cannot be created or the runtime cannot open the view;
// then errorNumber is not changed. Raises 40 when the object's version is
// wrong, 1 for a working folder, prefix or user assignment that cannot go
// into a command (a quotation mark or a control character), 8.
int32_t openView(Environment& env, const char* name);

// The view part of closing a view (the file is being closed): drops the
// runtime's object and frees the view's block and saved records.
void closeView(OpenFile& file);

// Frees what a view owns beyond the OpenFile (block, saved records); safe on
// any file.
void freeViewState(OpenFile& file);

}  // namespace kv
