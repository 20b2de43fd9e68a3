// What every subcommand of kvnutil shares: its streams, its messages, the
// names it gives the library, its own library environment and opening data
// files through the library's exports.
//
// Subcommands report failures as values: a message on the error stream that
// names the file and the operation, with the library's error number and
// text, and an exit status.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace kvnutil {

// Exit statuses.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,    // the work failed or found faults (check: the file is damaged)
  kExitUnusable = 2,  // bad arguments, or a file that cannot be read at all
};

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool progress;  // standard error is a terminal: show progress there
};

// Writes "kvnutil: <text>" and a line end to the error stream.
void report(Io& io, const std::string& text);

// "error N: text" for the calling thread's last library error
// (KVK_geterrno, KVK_strerr).
std::string lastLibraryError();
// "error N: text" for an error number that came back as a value.
std::string libraryError(int32_t number);

// The library's form of a host path (the identity on Windows); "" when the
// library has no name for it.
std::string libraryPath(const std::string& hostPath);

// The password for protected files: `option` when given, else the
// environment variable KVNUTIL_PASSWORD, else empty.
std::string passwordFrom(const std::string& option);
constexpr const char* kPasswordVariable = "KVNUTIL_PASSWORD";

// An environment of the library for one subcommand: allocated at the start,
// freed (closing its files, rolling back what is uncommitted) at the end.
class ScopedEnvironment {
 public:
  ScopedEnvironment();
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  int32_t handle() const { return handle_; }

 private:
  int32_t handle_;
};

// Sets the largest size of the segment files that files opened later in
// `environment` grow into (1..2000 megabytes; 0 the library's default).
// False when the library refuses the value.
bool setSegmentLimit(int32_t environment, int32_t megabytes);

// Open flags of KVK_OpenExt.
enum : int32_t { kOpenReadOnly = 0x0200, kOpenExclusive = 0x0400 };

// A data file open through the library, closed at the end of its scope.
class LibraryFile {
 public:
  LibraryFile() = default;
  ~LibraryFile();
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  // Opens `hostPath` in `environment`. False with `message` ("cannot open
  // FILE: error N: text") on failure; an exclusive open that fails with
  // error 1 says that another program may have the file open.
  bool open(int32_t environment, const std::string& hostPath, const std::string& password, int32_t flags,
            std::string& message);
  // Closes the file; false with `message` when the library refuses.
  bool close(std::string& message);

  int32_t handle() const { return handle_; }
  bool isOpen() const { return handle_ != 0; }

 private:
  int32_t handle_ = 0;
  std::string name_;
};

}  // namespace kvnutil
