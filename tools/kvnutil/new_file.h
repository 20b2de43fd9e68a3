// Building a new data file beside the one it will be (copy) or replace
// (rebuild): it is made under the target's name followed by ".kvnutil-new",
// kept private to its owner while it fills, filled with records, finished,
// checked, and only then moved into the target's place. Whatever stops the
// work before (a refused create, a full disk, a stop signal, a fault the
// check finds) removes the new file and leaves the target as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/kvnutil/file_facts.h"
#include "tools/kvnutil/host_file.h"
#include "tools/kvnutil/layout_file.h"
#include "tools/kvnutil/record_format.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

// Gives the next record: 1 with it, 0 at the end, -1 with `message` when the
// source cannot be read further.
using RecordSource = std::function<int(Record& record, std::string& message)>;

struct NewFileJob {
  std::string command;   // "copy", "rebuild": the prefix of messages
  std::string target;    // host path the new file takes in the end
  ToolLayout layout;
  int32_t segmentMegabytes = 0;  // 0: the library's default
  int32_t perTransaction = 0;
  const FileFacts* old = nullptr;  // header bytes carried over (carryOverHeader)
  std::string rejectPath;          // records the new file refuses go there
  RecordShape rejectShape;
  uint64_t expected = 0;           // records expected (for progress), 0 unknown
};

struct NewFileResult {
  std::string path;        // the new file (until it is moved in place)
  uint64_t seen = 0;       // records the source gave
  uint64_t written = 0;    // records in the new file
  uint64_t refused = 0;    // records kept in the reject file
  bool sourceFailed = false;  // the source ended early (`message` said why)
  int signal = 0;          // the stop signal that ended the work
};

// The name of the new file built for `target`.
std::string newFileName(const std::string& target);

// Creates, fills, finishes and checks the new file. kExitOk when it is
// complete and sound (a source that ended early has been reported and is
// left to the caller, through `sourceFailed`); otherwise the exit status,
// after a message, with the new file removed. A stop signal gives
// stopStatus(signal) after "stopped after N records".
int buildNewFile(Io& io, const NewFileJob& job, const RecordSource& source, NewFileResult& result);

// Moves the finished new file (and its segment files) into the target's
// place, with the owner, group and mode of `like` (the file it replaces, or
// the owner-only mode 0600 widened no further than the source's mode).
// When the target exists, it and its segment files are removed, or kept as
// TARGET.old with `keepOld`. False with `message`; the target is then
// unchanged.
bool placeNewFile(const std::string& newPath, const std::string& target, int32_t targetSegments,
                  const FileOwner& like, bool keepOld, std::string& message);

}  // namespace kvnutil
