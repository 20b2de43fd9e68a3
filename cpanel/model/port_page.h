// The Port page: the TCP port the server listens on, the text value "Port"
// under the server key, read by the server at its start.
#pragma once

#include <string>

#include "cpanel/model/outcome.h"

namespace kvc {

constexpr unsigned kDefaultPort = 20222;
constexpr size_t kPortDigits = 5;  // at most 5 characters are stored

// Page texts.
constexpr const char* kPortPageTitle = "&Port";
constexpr const char* kPortLabel = "TCP/IP &Port:";
constexpr const char* kPortExplanation =
    "\r\n\nEnter the TCP/IP Port Number which the ODBC Server is to Monitor.\r\n\r\n"
    "Leave the Port Number blank to use the Default\n Port Number (20222).";

// The text the edit shows when the page opens: the stored "Port" when the
// server key and the value exist and it has at most 5 characters; else "".
// A damaged registry file gives Failed with its message (text stays "").
Result loadPort(std::string& text);

// Checks a typed port: "" (the default port) or 1 to 5 digits with a value
// 1..65535. Refused with a message otherwise (e.g. "0", "65536", "12a",
// "-1", " 80").
Result validatePort(const std::string& text);

// OK or Apply: validates, then sets "Port" to the text. The server key is
// not created when missing: nothing is stored and the result is Failed with
// a message saying so (the migration at load creates the key, so this is
// rare). A failed write gives Failed with "Update Error" (or the damaged
// file's message).
Result storePort(const std::string& text);

// The port the server will use for a stored text ("" or "0": 20222).
unsigned effectivePort(const std::string& text);

}  // namespace kvc
