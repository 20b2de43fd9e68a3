// The selector interface of an environment's modes (see kvfile32.h for the
// selectors). Handle 0 is the calling thread's current environment; a handle
// that names no live environment is refused like a bad selector (error 5).
#pragma once

#include <cstdint>

namespace kv {

int32_t setEnvMode(int32_t handle, int32_t selector, intptr_t value);
int32_t getEnvMode(int32_t handle, int32_t selector);

// The segment size limit in force: maxMegabytes, with 0 counting as 2000.
inline int32_t effectiveMaxMegabytes(int32_t maxMegabytes) {
  return maxMegabytes == 0 ? 2000 : maxMegabytes;
}

}  // namespace kv
