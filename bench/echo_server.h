// A bare length-prefixed echo server of the same shape as kvnsrv32's
// listener: one accepting thread, one detached thread per connection, the
// same socket options; each frame (4-byte big-endian length, body) is sent
// back as it came. The wire benchmark measures it beside the real server to
// tell the cost of the request handling from that of the network.
#pragma once

#include <cstdint>

namespace kvbench {

// Starts listening on 127.0.0.1 at a port the system picks; returns the
// port, or 0 on failure. One echo server per process.
uint16_t startEchoServer();

// Closes the listener; running connections end when their clients leave.
void stopEchoServer();

}  // namespace kvbench
