// Progress of long work on standard error, when a person is watching (the
// stream is a terminal): records done, the rate, and the time left when the
// whole amount is known. Updated at most a few times a second; nothing is
// written when progress is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace kvnutil {

class Progress {
 public:
  // `what` names the work ("load", "copy"); `enabled` false makes every
  // call do nothing.
  Progress(std::ostream& err, bool enabled, std::string what);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` records so far. The fraction finished is done / total when
  // `total` is not 0, else part / whole (for instance bytes of the input
  // read), when `whole` is not 0; without either no time left is shown.
  void update(uint64_t done, uint64_t total, uint64_t part = 0, uint64_t whole = 0);
  // Clears the progress line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& err_;
  bool enabled_;
  std::string what_;
  Clock::time_point start_;
  Clock::time_point last_;
  size_t shown_ = 0;  // width of the line on the terminal
  uint32_t calls_ = 0;
};

// "1:05" or "2:03:04" for a number of seconds.
std::string formatDuration(double seconds);

}  // namespace kvnutil
