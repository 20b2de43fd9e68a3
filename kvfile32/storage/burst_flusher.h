// The burst flusher: one thread per environment in burst mode that gives
// back idle header locks.
#pragma once

namespace kv {

struct Environment;

// Starts the flusher when burst mode is on and none runs. Called by open
// with the environment's listLock held; the caller then releases it and
// calls waitForFlusherStart. The thread is detached: it ends by itself when
// burst mode is switched off or the environment has no open file, and the
// clearing of flusherRunning is its last touch of the environment, so that
// teardown may free the environment once it sees the flag clear.
void startBurstFlusher(Environment& env);

// Waits until the flusher has started, checking 20 times at 50 ms at most.
void waitForFlusherStart(Environment& env);

}  // namespace kv
