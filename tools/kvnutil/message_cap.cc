/*
 * Keeps one counter per cause text: with 13 equal causes, add prints ten lines and summarise
 * reports 3 more.
 */
#include "tools/kvnutil/message_cap.h"

namespace kvnutil {

void MessageCap::add(const std::string& where, const std::string& cause) {
  const uint64_t n = ++seen_[cause];
  if (n <= kShownPerCause) report(io_, command_ + ": " + where + ": " + cause);
}

void MessageCap::summarise() {
  for (const auto& entry : seen_) {
    if (entry.second > kShownPerCause) {
      report(io_, command_ + ": ... " + std::to_string(entry.second - kShownPerCause) + " more with: " + entry.first);
    }
  }
  // A second call then repeats no counts.
  seen_.clear();
}

}  // namespace kvnutil
