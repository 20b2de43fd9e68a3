// kvnutil: the administrator's command-line tool for keyed and indexed data
// files (create, info, dump, load, check, rebuild, copy). Run it with --help.
#include <iostream>

#include "platform/terminal.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/interruptible_input.h"
#include "tools/kvnutil/stop_signal.h"

int main(int argc, char** argv) {
  // A write beyond the file-size limit then fails with an error the tool
  // reports, instead of ending it.
  kvnutil::ignoreFileSizeSignal();
  std::ios::sync_with_stdio(false);
  // Standard input through a stream that a stop signal ends (a load that
  // waits for the next line of a pipe).
  kvnutil::InterruptibleInput in(0);
  kvnutil::Io io{in, std::cout, std::cerr, kvp::isTerminal(kvp::StandardStream::Error)};
  const int status = kvnutil::runKvnutil(argc, argv, io);
  std::cout.flush();
  return status;
}
