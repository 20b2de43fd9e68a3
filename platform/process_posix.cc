// Processes on a POSIX host: posix_spawn and waitpid.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace kvp {
namespace {

// The children started here and not yet waited for. waitProcess accepts only
// these, so that a stray handle value can neither wait for a process group
// (waitpid with a value of 0 or below) nor reap a child that someone else
// started.
struct Children {
  std::mutex mutex;
  std::set<pid_t> running;
};

Children& children() {
  static Children* started = new Children();
  return *started;
}

}  // namespace

Process startProcess(const std::string& program, const std::vector<std::string>& args) {
  Process process;
  if (program.empty()) return process;
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // The child inherits standard output and error; the library's own files
  // are opened close-on-exec and do not reach it.
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0 || pid <= 0) {
    return process;
  }
  std::lock_guard<std::mutex> guard(children().mutex);
  children().running.insert(pid);
  process.handle = static_cast<intptr_t>(pid);
  return process;
}

bool killProcess(const Process& process) {
  const intptr_t handle = process.handle;
  if (handle <= 0 || handle > INT_MAX) return false;
  const pid_t pid = static_cast<pid_t>(handle);
  std::lock_guard<std::mutex> guard(children().mutex);
  if (children().running.count(pid) == 0) return false;
  return kill(pid, SIGKILL) == 0;
}

int waitProcess(Process& process) {
  intptr_t handle = process.handle;
  process.handle = 0;
  if (handle <= 0 || handle > INT_MAX) return -1;
  pid_t pid = static_cast<pid_t>(handle);
  {
    std::lock_guard<std::mutex> guard(children().mutex);
    if (children().running.erase(pid) == 0) return -1;
  }
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string executableDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(n));
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return std::string();
      return slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    if (buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string programFileName(const std::string& base) { return base; }

int64_t currentProcessId() { return static_cast<int64_t>(getpid()); }

MachineLock::MachineLock(const std::string& name, int timeoutSeconds) {
  const std::string path = "/tmp/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  handle_ = fd;
  for (int waited = 0; waited <= timeoutSeconds * 10; ++waited) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    ::usleep(100000);
  }
}

MachineLock::~MachineLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // gives the lock back
}

}  // namespace kvp
