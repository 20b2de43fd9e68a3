// The registry as a REGEDIT4 text: parsing it into keys and values and
// writing it back, for hosts without a system registry (registry_posix.cc).
// Built on every platform so that the format is tested everywhere.
//
// Accepted input:
//   - the first line "REGEDIT4" (nothing before it, not even a byte-order mark);
//   - key lines "[HKEY_LOCAL_MACHINE\<path>]" (or "[HKEY_LOCAL_MACHINE]");
//   - value lines "<name>"=<data> or @=<data> (the default value), where
//     <data> is "text" (with \\ and \" as the only escapes), dword:<1 to 8
//     hex digits>, hex:<bytes>, or hex(<kind>):<bytes>; a list of bytes may
//     go on over further lines that end in '\';
//   - blank lines, and comment lines beginning with ';' (not kept on
//     rewrite);
//   - CRLF or LF line ends.
// hex(1) and hex(2) are texts (REG_SZ, REG_EXPAND_SZ) and hex(4) a number;
// other kinds are kept as written. Anything else is an error that names its
// line. Duplicate keys merge and a later value replaces an earlier one of
// the same name, as importing such a file into the registry would do.
//
// Output: "REGEDIT4", a blank line, then each key with its values and a blank
// line after it, CRLF line ends. A text holding a line break is written as
// hex(1) so that the file stays one value per line.
//
// Names are Windows-1252 bytes and compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace kvp {
namespace regfile {

struct Value {
  std::string name;
  RegType type = RegType::String;
  std::string text;     // String
  uint32_t number = 0;  // Dword
  std::string raw;      // Other: the data as written after '=' (continuations joined)
};

struct Key {
  std::string path;  // below HKEY_LOCAL_MACHINE, "" for the root itself
  std::vector<Value> values;
};

struct Tree {
  std::vector<Key> keys;  // in file order; each path once
};

// Parses `text`. False with `error` = "line N: <what is wrong>" on failure.
bool parse(const std::string& text, Tree& tree, std::string& error);

// The file's text for `tree`.
std::string format(const Tree& tree);

// Windows-1252 names without regard to case.
bool sameName(const std::string& a, const std::string& b);

// Splits a key path into its components; false (BadName) for an empty path,
// an empty component or a zero byte. `canonical` gets the components joined
// by single backslashes.
bool checkKeyPath(const std::string& path, std::string& canonical);

// The key of that path, or nullptr when it is not written in the tree.
Key* findKey(Tree& tree, const std::string& path);
const Key* findKey(const Tree& tree, const std::string& path);

// True when the key is written in the tree or is above a written key (a key
// line creates every key on its path, as an import does).
bool keyExists(const Tree& tree, const std::string& path);

// The key of that path, creating it and every missing key above it (appended
// in that order).
Key& createKey(Tree& tree, const std::string& path);

// The names of the direct subkeys of `path`, including those only implied by
// deeper keys, in the order of their first appearance.
std::vector<std::string> subkeys(const Tree& tree, const std::string& path);

// Removes the key and everything below it; false when nothing was there.
bool removeKey(Tree& tree, const std::string& path);

// The value of that name, or nullptr.
Value* findValue(Key& key, const std::string& name);
const Value* findValue(const Key& key, const std::string& name);

// Sets a value, replacing one of the same name in place.
void setValue(Key& key, const Value& value);

}  // namespace regfile
}  // namespace kvp
