// The start every command that works on an existing file shares: the
// library's name for the file, what the file says about itself (read
// without opening it through the library), why it cannot be used when it
// cannot, and the password the work needs.
//
// Protected files: modes 0 and 2 open only with their password; modes 1 and
// 3 open without it for reading, and every command that writes needs it. A
// password that is given and is not the file's is an error, never a quiet
// fall back to reading only. Without --password and KVNUTIL_PASSWORD the
// password is asked for on the terminal, when there is one.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvnutil/file_facts.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

// Describing needs no password (the head of a file is not enciphered);
// reading needs it for modes 0 and 2, writing for every mode.
enum class Work { Describing, Reading, Writing };

struct WorkStart {
  std::string hostPath;  // as the user gave it
  std::string path;      // the library's form
  FileFacts facts;
  std::string password;  // "" when the work needs none
};

// Fills `start` for the file `hostPath`. kExitOk, or kExitUnusable after one
// message "COMMAND: FILE: cause" on the error stream.
int startWork(Io& io, const std::string& command, const std::string& hostPath, const std::string& passwordOption,
              Work work, WorkStart& start);

// What to say of a library failure `error` (`libraryMessage`, "error N:
// text") while writing into the file `hostPath`: the host's cause first
// when the host knows it ("the disk is full (error 19: ...)"), else the
// library's message.
std::string writeFailureText(const std::string& hostPath, int32_t error, const std::string& libraryMessage);

// The records the file holds, read from its header on disk (a keyed file's
// record count, an indexed file's number of records); -1 when it cannot be
// read.
int64_t recordsInFile(const std::string& path);

}  // namespace kvnutil
