// kvnutil is built for POSIX hosts only, so this file uses sigaction directly.
#include "tools/kvnutil/stop_signal.h"

#include <csignal>

#include <atomic>

namespace kvnutil {

namespace {

volatile std::sig_atomic_t arrived = 0;
std::atomic<bool> installed{false};

extern "C" void onStopSignal(int signal) { arrived = signal; }

}  // namespace

void watchStopSignals() {
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void ignoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int stopSignal() { return arrived; }

int stopStatus(int signal) { return 128 + signal; }

void clearStopSignal() { arrived = 0; }

}  // namespace kvnutil
