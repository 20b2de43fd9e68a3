// Stopping long work cleanly on SIGINT (Ctrl-C) and SIGTERM: the signal only
// sets a flag, and load, copy and rebuild look at it after every record, so
// that the open transaction is finished and the file closed before the tool
// ends with 128 + the signal's number.
//
// The handlers are installed without SA_RESTART, so that a read of standard
// input that waits for the next line returns at once.
#pragma once

namespace kvnutil {

// Installs the handlers (once per process; later calls do nothing). Commands
// that only read leave the signals their default action.
void watchStopSignals();

// Makes the file-size limit signal SIGXFSZ ignored, so that a write beyond
// the limit fails with an error the tool can report instead of ending it.
void ignoreFileSizeSignal();

// The number of the stop signal that arrived, 0 when none did.
int stopSignal();

// The exit status for a stop by `signal` (130 for SIGINT, 143 for SIGTERM).
int stopStatus(int signal);

// Forgets a signal that arrived (tests that run several commands in one
// process).
void clearStopSignal();

}  // namespace kvnutil
