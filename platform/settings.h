// Library settings read at load time from the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Korvane\kvfile32 (registry.h: the system
// registry on Windows, the registry file elsewhere). On hosts other than
// Windows the environment variable KVFILE32_<NAME> and then the file named by
// KVFILE32_SETTINGS (lines "Name=value", '#' starts a comment) win over the
// registry where they hold the setting.
#pragma once

#include <string>

namespace kvp {

// The text of the setting `name`; false when it is not set.
bool readLibrarySetting(const std::string& name, std::string& value);

}  // namespace kvp
