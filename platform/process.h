// Processes: starting a helper program and waiting for it. Tests use this
// for second processes (never fork), so that the same test runs on every
// platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvp {

struct Process {
  intptr_t handle = 0;  // 0 = not started
};

// Starts `program` (a host path) with `args` (argv[1] onwards). The child
// inherits standard output and error. handle 0 on failure.
Process startProcess(const std::string& program, const std::vector<std::string>& args);

// Ends a started process at once, as a crash would (SIGKILL,
// TerminateProcess); it must still be waited for. False when the handle is
// not one of ours or the process could not be ended.
bool killProcess(const Process& process);

// Waits for the process to end and returns its exit status, or -1.
int waitProcess(Process& process);

// The folder that holds the running program (host form, no trailing
// separator).
std::string executableDirectory();

// The file name of a program as the platform spells it ("x" or "x.exe").
std::string programFileName(const std::string& base);

// The process id of the calling process.
int64_t currentProcessId();

// A lock that every process of the machine sees under `name` (letters,
// digits and '-'), held from construction until destruction: tests that use
// one machine-wide resource (the service manager) take their turns with it.
// The wait is bounded by `timeoutSeconds`; held() says whether it was taken.
// A holder that dies gives the lock back.
class MachineLock {
 public:
  MachineLock(const std::string& name, int timeoutSeconds);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  bool held() const { return held_; }

 private:
  intptr_t handle_ = -1;
  bool held_ = false;
};

}  // namespace kvp
