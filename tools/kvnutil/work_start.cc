/*
 * Checks an existing file before a command works on it, and later explains failed writes and
 * counts records. startWork goes from the cheapest check to the dearest: the name, whether the
 * host can open the file, its own header facts, then the password. Each failure prints one message
 * and returns kExitUnusable. The facts are read without opening the file through the library, so a
 * wrong password is found before any such open.
 */
#include "tools/kvnutil/work_start.h"

#include "kvfile32/error.h"
#include "tools/kvnutil/host_file.h"
#include "tools/kvnutil/replica.h"
#include "tools/kvnutil/stop_signal.h"

namespace kvnutil {

namespace {

// Whether the file's protection asks for the password for this work.
bool needsPassword(const FileFacts& facts, Work work) {
  // Modes 0 and 2 need the password even for reading, modes 1 and 3 only for writing. Any other
  // mode asks for none here.
  if (facts.indexed || !facts.protectedFile) return false;
  const uint8_t mode = facts.protectionMode;
  if (mode == 0 || mode == 2) return true;
  return (mode == 1 || mode == 3) && work == Work::Writing;
}

}  // namespace

int startWork(Io& io, const std::string& command, const std::string& hostPath, const std::string& passwordOption,
              Work work, WorkStart& start) {
  if (work == Work::Writing) watchStopSignals();
  // Clears what an earlier use left, so that no old facts or password remain after an early
  // return.
  start = WorkStart();
  start.hostPath = hostPath;
  const std::string where = command + ": " + hostPath + ": ";
  start.path = libraryPath(hostPath);
  if (start.path.empty()) {
    report(io, where + "the library has no name for this path");
    return kExitUnusable;
  }
  if (start.path.size() > 255) {
    report(io, where + "the name is longer than the library's 255 characters");
    return kExitUnusable;
  }
  const std::string cause = openFailureCause(hostPath, work == Work::Writing);
  if (!cause.empty()) {
    const bool missing = cause == kNoSuchFile;
    report(io, where + cause + (missing ? " (" + libraryError(kv::kErrNoSuchFile) + ")" : std::string()));
    return kExitUnusable;
  }
  std::string message;
  const int32_t read = readFileFacts(start.path, start.facts, message);
  if (read != kv::kOkay) {
    // The library's number and text once, with what the facts add to it.
    report(io, where + (message == kv::errorText(read) ? libraryError(read) : message + " (" + libraryError(read) + ")"));
    return kExitUnusable;
  }
  const FileFacts& facts = start.facts;
  // Describing ends here, before any password is looked up, so a wrong one given with it goes
  // unnoticed.
  if (facts.indexed || !facts.protectedFile || work == Work::Describing) return kExitOk;

  std::string given = passwordFrom(passwordOption);
  const bool needed = needsPassword(facts, work);
  // The terminal is asked only when the work cannot go on without a password; reading a mode 1
  // file with none given passes straight through.
  if (given.empty() && needed) {
    if (!promptPassword("Password of " + hostPath, given) || given.empty()) {
      report(io, where + "protected (mode " + std::to_string(facts.protectionMode) + "): " +
                     (work == Work::Writing ? "writing needs the password" : "opening needs the password") +
                     "; give it with --password or in " + kPasswordVariable);
      return kExitUnusable;
    }
  }
  // A given password is compared even where none is needed: reading a mode 1 file with a wrong one
  // fails instead of ignoring it.
  if (!given.empty() && given != facts.password) {
    report(io, where + "the password given is not the file's (" + libraryError(kv::kErrPassword) + ")");
    return kExitUnusable;
  }
  start.password = given;
  return kExitOk;
}

std::string writeFailureText(const std::string& hostPath, int32_t error, const std::string& libraryMessage) {
  // Only these errors can have a cause on the host's side worth looking for; others return the
  // library's text unchanged.
  if (error != kv::kErrWrite && error != kv::kErrFileFull && error != kv::kErrSeek && error != kv::kErrIndexedHeader &&
      error != kv::kErrRead && error != kv::kErrTruncatedRead) {
    return libraryMessage;
  }
  std::vector<std::string> files{hostPath};
  for (int32_t s = 1; s <= kMaxSegmentFiles; ++s) {
    const std::string segment = segmentFileName(hostPath, s);
    // Segments are numbered without gaps, so the first that cannot be opened ends the list: with
    // FILE.001 and FILE.002 present, three names are examined.
    if (!openFailureCause(segment, false).empty()) break;
    files.push_back(segment);
  }
  // A block of the largest size, or an indexed record.
  const std::string cause = writeFailureCause(files, 32768);
  return cause.empty() ? libraryMessage : cause + " (" + libraryMessage + ")";
}

// Takes the library's form of the name, as in WorkStart::path, not the host path.
int64_t recordsInFile(const std::string& path) {
  FileFacts facts;
  std::string message;
  if (readFileFacts(path, facts, message) != kv::kOkay) return -1;
  return facts.indexed ? static_cast<int64_t>(facts.indexedHeader.highestRecord)
                       : static_cast<int64_t>(facts.header.recordCount);
}

}  // namespace kvnutil
