// The registry under HKEY_LOCAL_MACHINE: the server's settings and
// permission entries, the applet's settings, the service entry and the
// library's own settings.
//
// Key paths are relative to HKEY_LOCAL_MACHINE and use backslashes
// ("Software\Ostrel Ltd.\Korvane ODBC Server\Security"). Key and value names
// compare without regard to letter case. The value name "" is the key's
// default value. Texts are Windows-1252 bytes.
//
// On Windows these calls are the system registry's (advapi32). Elsewhere the
// registry is a text file in the format the Windows registry editor exports
// and imports:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Ostrel Ltd.\Korvane ODBC Server]
//   "Port"="20222"
//   "Count"=dword:0000000a
//   @="default value"
//
// Texts escape '\' and '"' with a backslash; other value kinds (hex:...)
// are kept as they are written, but cannot be read through this layer. The
// file is written with CRLF line ends and read with CRLF or LF. Its path is
// the environment variable KVN_REGISTRY, or /var/lib/kvnsrv32/registry.reg.
// A missing file is an empty registry. Every read parses the file afresh, so
// a change by another process (the applet, an administrator's editor) is
// seen at once. Every change takes an exclusive lock (flock on the file's
// name with ".lock" appended), reads the file, applies the change, writes a
// new file beside it and renames it into place; so a reader sees either the
// old or the new file and two processes that change values at once lose
// neither change. A file that cannot be parsed fails every call with
// RegError::BadFile and a message naming the line (registryFailureMessage),
// and is never rewritten.
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvp {

enum class RegError {
  None,
  NotFound,      // the key or the value does not exist
  WrongType,     // the value exists but is of another kind
  AccessDenied,  // the system or the file's permissions refuse it
  BadFile,       // POSIX: the registry file is damaged; nothing was changed
  BadName,       // an empty key path, an empty path component, a zero byte in a name
  Other,         // input/output or system failure
};

enum class RegType { String, Dword, Other };

struct RegValue {
  std::string name;  // as stored (the first spelling written)
  RegType type = RegType::String;
  std::string text;     // String
  uint32_t number = 0;  // Dword
};

// A text that says what the calling thread's last failing call of this layer
// met, e.g. "/var/lib/kvnsrv32/registry.reg line 12: value line without \"=\"".
std::string registryFailureMessage();

// POSIX: the path of the registry file (KVN_REGISTRY or the default). On
// Windows "" (the system registry).
std::string registryFilePath();

// True when the key exists (on Windows: can be opened for reading).
RegError regKeyExists(const std::string& keyPath);

// Reads a text value (REG_SZ or REG_EXPAND_SZ, not expanded). A stored text
// ends at its first zero byte.
RegError regReadString(const std::string& keyPath, const std::string& name, std::string& text);

// Reads a number value (REG_DWORD).
RegError regReadDword(const std::string& keyPath, const std::string& name, uint32_t& number);

// Reads one value of any kind this layer knows.
RegError regReadValue(const std::string& keyPath, const std::string& name, RegValue& value);

// Writes a value, creating the key and every missing key above it. An
// existing value of the same name (any spelling) is replaced.
RegError regWriteString(const std::string& keyPath, const std::string& name, const std::string& text);
RegError regWriteDword(const std::string& keyPath, const std::string& name, uint32_t number);

// Creates the key and every missing key above it; None when it existed.
RegError regCreateKey(const std::string& keyPath);

// Deletes a value; NotFound when the key or value does not exist.
RegError regDeleteValue(const std::string& keyPath, const std::string& name);

// Deletes the key with all its values and subkeys; NotFound when it does not
// exist.
RegError regDeleteKey(const std::string& keyPath);

// The names of the key's direct subkeys, in stored order.
RegError regListSubkeys(const std::string& keyPath, std::vector<std::string>& names);

// All values of the key, in stored order (values of kinds this layer cannot
// read come with RegType::Other and no data).
RegError regListValues(const std::string& keyPath, std::vector<RegValue>& values);

}  // namespace kvp
