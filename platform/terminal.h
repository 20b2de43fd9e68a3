// Whether a standard stream is an interactive terminal (a console on
// Windows), so that programs show progress only to a person watching.
#pragma once

namespace kvp {

enum class StandardStream { Output, Error };

bool isTerminal(StandardStream stream);

}  // namespace kvp
