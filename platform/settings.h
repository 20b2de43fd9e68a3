// Library settings read at load time: on Windows from the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Korvane\kvfile32, elsewhere from the environment
// variable KVFILE32_<NAME> or, failing that, from the file named by
// KVFILE32_SETTINGS (lines "Name=value", '#' starts a comment).
#pragma once

#include <string>

namespace kvp {

// The text of the setting `name`; false when it is not set.
bool readLibrarySetting(const std::string& name, std::string& value);

}  // namespace kvp
