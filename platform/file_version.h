// The file version of a program (the applet's About page shows the server's).
#pragma once

#include <string>

namespace kvp {

// Windows: the "FileVersion" text of the file's version resource, in its
// first translation ("\StringFileInfo\<language><code page>\FileVersion").
// Elsewhere programs carry no version resource: "". "" on any failure.
std::string fileVersionText(const std::string& path);

}  // namespace kvp
