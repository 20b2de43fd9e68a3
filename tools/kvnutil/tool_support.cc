/*
 * Wraps the library's C-style calls for the subcommands: error texts, path names, passwords, and
 * two owners that release an environment or a data file at the end of their scope. Failures come
 * back as false with a message, which the caller can pass to report.
 */
#include "tools/kvnutil/tool_support.h"

#include <cstdlib>

#include "kvfile32.h"
#include "kvfile32/error.h"
#include "platform/path.h"

namespace kvnutil {

void report(Io& io, const std::string& text) { io.err << "kvnutil: " << text << "\n" << std::flush; }

std::string lastLibraryError() {
  const char* text = KVK_strerr();
  return "error " + std::to_string(KVK_geterrno()) + ": " + (text != nullptr ? text : "");
}

std::string libraryError(int32_t number) {
  return "error " + std::to_string(number) + ": " + kv::errorText(number);
}

std::string libraryPath(const std::string& hostPath) { return kvp::fromHostPath(hostPath); }

// An empty option counts as not given, so it falls through to the environment variable.
std::string passwordFrom(const std::string& option) {
  if (!option.empty()) return option;
  const char* value = std::getenv(kPasswordVariable);
  return value != nullptr ? value : "";
}

ScopedEnvironment::ScopedEnvironment() : handle_(KVK_AllocEnv()) {}

// Both 0 and -1 mean that no environment was allocated, so there is nothing to free.
ScopedEnvironment::~ScopedEnvironment() {
  if (handle_ != 0 && handle_ != -1) KVK_DeAllocEnv(handle_);
}

bool setSegmentLimit(int32_t environment, int32_t megabytes) {
  // Selector 5 of the environment's modes: the segment size limit.
  return KVSetEnvMode(environment, 5, megabytes) != -1;
}

// A failure here goes unnoticed; callers that must know whether closing worked call close() first,
// which leaves this nothing to do.
LibraryFile::~LibraryFile() {
  if (handle_ != 0) KVK_close(handle_);
}

bool LibraryFile::open(int32_t environment, const std::string& hostPath, const std::string& password,
                       int32_t flags, std::string& message) {
  name_ = hostPath;
  const std::string path = libraryPath(hostPath);
  if (path.empty()) {
    message = "cannot open " + hostPath + ": the library has no name for this path";
    return false;
  }
  // The library keeps names of up to 255 characters.
  if (path.size() > 255) {
    message = "cannot open " + hostPath + ": the name is longer than 255 characters";
    return false;
  }
  // An environment of -1 is passed as 0. An empty password goes as a null pointer with length 0.
  const int32_t handle = KVK_OpenExt(environment == -1 ? 0 : environment, path.c_str(),
                                     password.empty() ? nullptr : password.data(),
                                     static_cast<int32_t>(password.size()), flags);
  if (handle == -1 || handle == 0) {
    message = "cannot open " + hostPath + ": " + lastLibraryError();
    if ((flags & kOpenExclusive) != 0 && KVK_geterrno() == kv::kErrCantOpen) {
      message += " (the file may be open in another program; this needs it to itself)";
    } else if (KVK_geterrno() == kv::kErrCantOpen) {
      message += " (another program may have it locked, open to itself)";
    } else if (KVK_geterrno() == kv::kErrPassword) {
      message += password.empty() ? " (give the password with --password or in KVNUTIL_PASSWORD)"
                                  : " (the password given is not the file's)";
    }
    return false;
  }
  // Set only on success, so after a first open that fails isOpen() stays false and the destructor
  // closes nothing.
  handle_ = handle;
  return true;
}

bool LibraryFile::close(std::string& message) {
  if (handle_ == 0) return true;
  const int32_t handle = handle_;
  // Cleared before the call, so that a close that fails is not tried again by the destructor.
  handle_ = 0;
  if (KVK_close(handle) != 0) {
    message = "cannot close " + name_ + ": " + lastLibraryError();
    return false;
  }
  return true;
}

}  // namespace kvnutil
