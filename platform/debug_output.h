// Debugger output: OutputDebugStringA on Windows; standard error elsewhere.
#pragma once

namespace kvp {

void debugOutput(const char* text);

}  // namespace kvp
