// Processes on Windows: CreateProcessA and the process handle.
#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvp {
namespace {

// The processes started here and not yet waited for. waitProcess accepts only
// these, so a stray value can never make it wait on, or close, a handle of
// some other kind.
struct Children {
  std::mutex mutex;
  std::set<intptr_t> running;
};

Children& children() {
  static Children* started = new Children();
  return *started;
}

// Quotes one argument so that the C runtime's command-line parser of the
// child gives it back unchanged: backslashes are literal except before a
// quote, where each one and the quote itself are escaped.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      quoted.append(backslashes * 2, '\\');  // they now stand before the closing quote
      break;
    }
    if (arg[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += arg[i];
  }
  quoted += '"';
  return quoted;
}

}  // namespace

Process startProcess(const std::string& program, const std::vector<std::string>& args) {
  Process process;
  if (program.empty() || program.find_first_of("\"") != std::string::npos ||
      program.find('\0') != std::string::npos) {
    return process;
  }
  // The program's own name is parsed without escapes: plain quotes suffice,
  // since a file name holds no quote.
  std::string commandLine = "\"" + program + "\"";
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return process;
    commandLine += ' ';
    commandLine += quoteArgument(arg);
  }
  if (commandLine.size() >= 32767) return process;
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back('\0');

  // The child gets this process's standard handles. The files of this layer
  // are opened without inheritance and stay here.
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return process;
  }
  CloseHandle(info.hThread);
  process.handle = reinterpret_cast<intptr_t>(info.hProcess);
  std::lock_guard<std::mutex> guard(children().mutex);
  children().running.insert(process.handle);
  return process;
}

bool killProcess(const Process& process) {
  const intptr_t handle = process.handle;
  if (handle == 0) return false;
  std::lock_guard<std::mutex> guard(children().mutex);
  if (children().running.count(handle) == 0) return false;
  return TerminateProcess(reinterpret_cast<HANDLE>(handle), 9) != 0;
}

int waitProcess(Process& process) {
  intptr_t handle = process.handle;
  process.handle = 0;
  if (handle == 0) return -1;
  {
    std::lock_guard<std::mutex> guard(children().mutex);
    if (children().running.erase(handle) == 0) return -1;
  }
  HANDLE child = reinterpret_cast<HANDLE>(handle);
  int status = -1;
  DWORD code = 0;
  if (WaitForSingleObject(child, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &code)) {
    status = static_cast<int>(code);
  }
  CloseHandle(child);
  return status;
}

std::string executableDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) {
      std::string path(buffer.data(), length);
      size_t separator = path.find_last_of("\\/");
      if (separator == std::string::npos) return std::string();
      return path.substr(0, separator);
    }
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string programFileName(const std::string& base) { return base + ".exe"; }

int64_t currentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

MachineLock::MachineLock(const std::string& name, int timeoutSeconds) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Local\\kvn-" + name).c_str());
  if (mutex == nullptr) return;
  handle_ = reinterpret_cast<intptr_t>(mutex);
  // An abandoned mutex (its holder died) is taken as well.
  const DWORD result = WaitForSingleObject(mutex, static_cast<DWORD>(timeoutSeconds) * 1000);
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

MachineLock::~MachineLock() {
  if (handle_ == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  if (held_) ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace kvp
