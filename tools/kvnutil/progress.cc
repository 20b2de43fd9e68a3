/*
 * Redraws one terminal line in place. update writes it after a carriage return, finish blanks it,
 * and shown_ tells both how many characters stand there. Callers use finish before a message of
 * their own; a later update draws the line again.
 */
#include "tools/kvnutil/progress.h"

#include <cstdio>

namespace kvnutil {

std::string formatDuration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounds to the nearest second: 59.5 becomes 60 and prints as "1:00".
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

Progress::Progress(std::ostream& err, bool enabled, std::string what)
    : err_(err), enabled_(enabled), what_(std::move(what)), start_(Clock::now()), last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done, uint64_t total, uint64_t part, uint64_t whole) {
  if (!enabled_) return;
  // Looking at the clock for every record would cost more than the record.
  if ((++calls_ & 255) != 0) return;
  const Clock::time_point now = Clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // Stays negative when no total is known, which leaves out the time left.
  double fraction = -1;
  if (total != 0) {
    fraction = static_cast<double>(done) / static_cast<double>(total);
  } else if (whole != 0) {
    fraction = static_cast<double>(part) / static_cast<double>(whole);
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "%s: %llu records, %.0f/s", what_.c_str(),
                        static_cast<unsigned long long>(done), rate);
  // A fraction of 0 would divide by zero, and one above 1 would give a negative time.
  if (fraction > 0 && fraction <= 1 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    // After 30 seconds at a quarter done: 30 * 0.75 / 0.25 = 90, shown as "1:30 left".
    const double left = elapsed * (1 - fraction) / fraction;
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f%%, %s left", fraction * 100,
                       formatDuration(left).c_str());
  }
  if (n < 0) return;
  std::string text(line);
  const size_t width = text.size();
  // Spaces cover the tail of a longer previous line.
  if (width < shown_) text.append(shown_ - width, ' ');
  shown_ = width;
  err_ << '\r' << text << std::flush;
}

void Progress::finish() {
  // With nothing shown this does nothing, so repeated calls and the destructor's call are
  // harmless.
  if (!enabled_ || shown_ == 0) return;
  err_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
  shown_ = 0;
}

}  // namespace kvnutil
