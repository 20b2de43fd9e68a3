// The windowed mode on a POSIX host: the server runs in the foreground, says
// "The Server is Running" once it listens, and Ctrl-C or SIGTERM act as the
// Shutdown button. Losing the listener ends it as closing the window would.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "server/message_box.h"
#include "server/startup.h"

namespace kvsrv {

int runWindowedMode(const std::string& portCopy) {
  // Blocked here, before any thread starts, so that every thread inherits
  // the mask and the signals wait for this one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  serverPort.store(resolvePort(portFromSwitch(portCopy)));
  ListenerOptions options = readListenerOptions(true);
  options.routine = serveConnection;
  setListenerOptions(options);
  const int started = startServer();
  if (started != 0) {
    showMessageBox("Unable to start ODBC Network Server", "Korvane ODBC Server", MessageIcon::Warning);
    return started;
  }
  std::printf("The Server is Running\n");
  std::fflush(stdout);

  const timespec pause = {0, 200 * 1000 * 1000};
  while (listenSocket.load() != kvp::kInvalidSocket) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &pause);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  stopServer();
  return 0;
}

}  // namespace kvsrv
