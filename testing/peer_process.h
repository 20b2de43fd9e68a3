// Test support: a second process (a helper program beside the test programs)
// driven through marker files, so that a test can meet a real other process
// on the same file.
//
// The protocol every such helper follows: its last arguments are a ready
// marker and, when it holds something, a release marker, both paths of
// files that do not exist yet. It writes the ready marker once, with a short
// status text ("1" when it got what it was asked for), then holds on until
// the release marker exists and ends. A helper gives up by itself after a
// bounded wait, so that a failed test never leaves it running.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

// Creates the marker `path` (it must not exist yet) holding `text`. False
// when it could not be created or written. For tests and helper programs.
bool writeMarker(const std::string& path, const std::string& text);

// The text of the marker `path` (at most 64 bytes) once it has some, or ""
// when none came within a minute (the helper failed to start or died).
std::string waitForMarker(const std::string& path);

// For helper programs: waits until the marker `path` exists. False when it
// did not come within two minutes.
bool waitForRelease(const std::string& path);

// Whether a helper holds on until released (and is given a release marker)
// or ends by itself once it has written its ready marker.
enum class PeerEnd { OnRelease, ByItself };

// One run of a helper program. The constructor starts it and waits for its
// ready marker; the destructor releases it and waits for it to end.
class PeerProcess {
 public:
  // Starts helperProgram(`program`) with `args`, followed by a ready marker
  // and (for PeerEnd::OnRelease) a release marker, new files in `dir`.
  PeerProcess(const TempDir& dir, const std::string& program, std::vector<std::string> args,
              PeerEnd end = PeerEnd::OnRelease);
  ~PeerProcess() { release(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The text of the ready marker; "" when the helper did not start or wrote
  // nothing in time.
  const std::string& status() const { return status_; }

  // Lets the helper end (creates the release marker) and returns its exit
  // status; -1 when it never started or has already been waited for.
  int release();

 private:
  kvp::Process process_;
  std::string release_;  // "" for a helper that ends by itself
  std::string status_;
};

}  // namespace kvtest
