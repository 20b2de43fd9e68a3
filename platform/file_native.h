// The host's own file behind a descriptor of file.h, for the other parts of
// the platform layer that hand it to the host (mapping_posix.cc; the
// Windows build maps nothing and has no use for it). Not for use outside
// platform/.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/file.h"

namespace kvp {

// Calls `use` with the host's file of `fd` (the POSIX descriptor, as an
// integer) while the descriptor's reference to it is held, so
// that a close by another thread cannot free it meanwhile; returns what `use`
// returns, or false when `fd` names no open file. `use` must not close it.
bool withNativeFile(FileDesc fd, const std::function<bool(intptr_t native)>& use);

}  // namespace kvp
