// REGEDIT4 text: parser and writer (see registry_file.h).
#include "platform/registry_file.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/text_case.h"

namespace kvp {
namespace regfile {
namespace {

// Turns REGEDIT4 text into a Tree of keys and values, edits that tree, and turns it back into
// text. parse checks the text line by line and stores what it reads through createKey and
// setValue, the same functions that edit a tree, so repeated keys and values merge by one set of
// rules; format then writes the vectors in their stored order. Lookups are linear searches that
// compare with sameName. The functions keep no state of their own, and the key and value pointers
// they hand out point into the tree's vectors, so adding or removing elements can invalidate them.
const char kHeader[] = "REGEDIT4";
const char kRoot[] = "HKEY_LOCAL_MACHINE";

std::string lineError(size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Takes either letter case; -1 marks a character that is no hex digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at text[pos] == '"'; pos ends after the
// closing quote. False on a missing quote or an unknown escape.
bool readQuoted(const std::string& text, size_t& pos, std::string& out, std::string& what) {
  out.clear();
  ++pos;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so it is reported as a missing
      // closing quote.
      if (pos >= text.size()) break;
      char next = text[pos++];
      if (next != '\\' && next != '"') {
        what = std::string("unknown escape \"\\") + next + "\" (write \\\\ for a backslash)";
        return false;
      }
      out += next;
    } else {
      out += c;
    }
  }
  what = "text without its closing quote";
  return false;
}

// Parses a comma-separated list of two-digit hex bytes.
bool readHexBytes(const std::string& text, std::string& bytes) {
  bytes.clear();
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  // An empty list is valid: "hex:" stands for zero bytes.
  if (pos == text.size()) return true;
  for (;;) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // Makes sure two characters are left before both are read. It also refuses a list that ends in
    // a comma, such as "01,".
    if (pos + 2 > text.size()) return false;
    int high = hexDigit(text[pos]);
    int low = hexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    // "4f" gives 4 * 16 + 15 = 79.
    bytes += static_cast<char>(high * 16 + low);
    pos += 2;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) return true;
    if (text[pos] != ',') return false;
    ++pos;
  }
}

// Parses the data after '=' into `value`.
bool parseData(const std::string& data, Value& value, std::string& what) {
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    if (!readQuoted(data, pos, value.text, what)) return false;
    // readQuoted left pos just after the closing quote; only blanks may follow it.
    if (data.find_first_not_of(" \t", pos) != std::string::npos) {
      what = "something after the closing quote of the text";
      return false;
    }
    value.type = RegType::String;
    return true;
  }
  if (data.compare(0, 6, "dword:") == 0) {
    std::string digits = data.substr(6);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.pop_back();
    // Eight digits are exactly 32 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 8) {
      what = "dword: wants 1 to 8 hex digits";
      return false;
    }
    uint32_t number = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) {
        what = "dword: wants 1 to 8 hex digits";
        return false;
      }
      // "1f" gives 1, then 1 * 16 + 15 = 31.
      number = number * 16 + static_cast<uint32_t>(d);
    }
    value.type = RegType::Dword;
    value.number = number;
    return true;
  }
  size_t colon = data.find(':');
  std::string kind = colon == std::string::npos ? data : data.substr(0, colon);
  int kindNumber = -1;
  if (kind == "hex") {
    // Plain "hex" is binary data, kind 3. It matches neither the text nor the number case below
    // and so is kept raw.
    kindNumber = 3;
  } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
    kindNumber = 0;
    for (size_t i = 4; i + 1 < kind.size(); ++i) {
      int d = hexDigit(kind[i]);
      // Tested before the multiplication so that the int cannot overflow: the largest value let
      // through gives 0xFFFFFF * 16 + 15 = 0xFFFFFFF.
      if (d < 0 || kindNumber > 0xFFFFFF) {
        kindNumber = -1;
        break;
      }
      kindNumber = kindNumber * 16 + d;
    }
  }
  // Also catches a kind without its colon, and a bad digit or too large a number between the
  // parentheses.
  if (colon == std::string::npos || kindNumber < 0) {
    what = "value data must be \"text\", dword:, hex: or hex(n):";
    return false;
  }
  std::string bytes;
  // The bytes are checked for kinds that are only kept raw too, so a damaged list is an error
  // whatever its kind.
  if (!readHexBytes(data.substr(colon + 1), bytes)) {
    what = "hex data must be two-digit bytes separated by commas";
    return false;
  }
  if (kindNumber == 1 || kindNumber == 2) {  // REG_SZ, REG_EXPAND_SZ
    value.type = RegType::String;
    // Drops the terminating zero and whatever follows it. Without a zero, find gives npos and the
    // whole list is the text.
    value.text = bytes.substr(0, bytes.find('\0'));
  } else if (kindNumber == 4 && bytes.size() == 4) {  // REG_DWORD, little-endian
    // The lowest byte comes first: hex(4):0a,00,00,00 is 10. A hex(4) list of another length falls
    // through to the raw case.
    value.type = RegType::Dword;
    value.number = static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
  } else {
    value.type = RegType::Other;
    // Holds the "hex(n):" prefix as well, so format can write it back as it stands.
    value.raw = data;
  }
  return true;
}

// The counterpart of readQuoted: C:\a is written as C:\\a and read back as C:\a.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string hexList(const std::string& bytes) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast matters where char is signed: the byte e9 would otherwise be widened to ffffffe9
    // and cut to fit `piece`.
    std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i > 0) out += ',';
    out += piece;
  }
  return out;
}

// "a\b\c" gives "a\b"; a path of one component gives "", the root.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True when `path` is `ancestor` or lies below it.
bool within(const std::string& path, const std::string& ancestor) {
  // The empty path is the root, and everything lies below it.
  if (ancestor.empty()) return true;
  if (path.size() < ancestor.size()) return false;
  if (!sameName(path.substr(0, ancestor.size()), ancestor)) return false;
  // The shared prefix must end at a component boundary: "Software" begins with "Soft" but is not
  // below it, because the next character is "w" and not a backslash.
  return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

}  // namespace

bool sameName(const std::string& a, const std::string& b) { return sameTextIgnoringCase(a, b); }

bool checkKeyPath(const std::string& path, std::string& canonical) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  canonical.clear();
  size_t pos = 0;
  // "<=" gives a trailing backslash one more round: for "a\", pos reaches 2, the size, and the
  // empty component found there is refused. For "a", pos is 2 with size 1 and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    if (end == pos) return false;
    if (!canonical.empty()) canonical += '\\';
    canonical.append(path, pos, end - pos);
    pos = end + 1;
  }
  return true;
}

bool parse(const std::string& text, Tree& tree, std::string& error) {
  // The old content goes first. After a failure the tree holds the keys and values read before the
  // bad line, so a caller must not take it for the whole file.
  tree.keys.clear();
  if (text.find('\0') != std::string::npos) {
    // The line number is one more than the count of line feeds before the zero byte.
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + text.find('\0'), '\n'));
    error = lineError(line, "zero byte in the file");
    return false;
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  if (lines.empty() || lines[0] != kHeader) {
    error = lineError(1, "the first line must be \"REGEDIT4\"");
    return false;
  }
  // The key that value lines go into. It points into tree.keys, which may move when it grows; that
  // happens only at key lines, and those set the pointer anew.
  Key* current = nullptr;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t number = i + 1;
    std::string line = lines[i];
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';') continue;
    if (line[first] == '[') {
      size_t close = line.find_last_of(']');
      // The last "]" closes the line, so a key name may itself contain "]". Only blanks may
      // follow.
      if (close == std::string::npos || close < first || line.find_first_not_of(" \t", close + 1) != std::string::npos) {
        error = lineError(number, "key line without its closing \"]\"");
        return false;
      }
      std::string name = line.substr(first + 1, close - first - 1);
      std::string root = name.substr(0, name.find('\\'));
      if (!sameName(root, kRoot)) {
        error = lineError(number, "only keys under HKEY_LOCAL_MACHINE are kept here");
        return false;
      }
      std::string path;
      // Anything longer than the root name has a backslash after it. "[HKEY_LOCAL_MACHINE\]"
      // therefore passes an empty path to checkKeyPath and is refused.
      if (name.size() > root.size()) {
        if (!checkKeyPath(name.substr(root.size() + 1), path)) {
          error = lineError(number, "key path with an empty name");
          return false;
        }
      }
      current = path.empty() ? findKey(tree, path) : &createKey(tree, path);
      if (current == nullptr) {
        // The root gets an entry of its own only when the file has a line for it.
        tree.keys.push_back(Key());
        current = &tree.keys.back();
      }
      continue;
    }
    if (current == nullptr) {
      error = lineError(number, "value line before the first key line");
      return false;
    }
    Value value;
    size_t at = first;
    // The name stays empty, which is how the default value is stored; a line starting with ""=
    // sets the same value.
    if (line[at] == '@') {
      ++at;
    } else if (line[at] == '"') {
      std::string what;
      if (!readQuoted(line, at, value.name, what)) {
        error = lineError(number, "value name: " + what);
        return false;
      }
    } else {
      error = lineError(number, "neither a key line, a value line nor a comment");
      return false;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') {
      error = lineError(number, "value line without \"=\"");
      return false;
    }
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string data = line.substr(at);
    // Byte lists go on over lines that end in a backslash.
    if (data.compare(0, 3, "hex") == 0) {
      // Joins "hex:01,\" and "  02" into "hex:01,02". A backslash on the file's last line has
      // nothing to join; it stays and parseData refuses it. `number` was set before i moves on, so
      // an error names the line where the value begins.
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        ++i;
        std::string next = lines[i];
        size_t start = next.find_first_not_of(" \t");
        data += start == std::string::npos ? std::string() : next.substr(start);
      }
    }
    std::string what;
    if (!parseData(data, value, what)) {
      error = lineError(number, what);
      return false;
    }
    setValue(*current, value);
  }
  return true;
}

std::string format(const Tree& tree) {
  std::string out = std::string(kHeader) + "\r\n\r\n";
  for (const Key& key : tree.keys) {
    out += "[";
    out += kRoot;
    if (!key.path.empty()) out += "\\" + key.path;
    out += "]\r\n";
    for (const Value& value : key.values) {
      out += value.name.empty() ? "@" : "\"" + escape(value.name) + "\"";
      out += "=";
      switch (value.type) {
        case RegType::String:
          if (value.text.find_first_of("\r\n") != std::string::npos) {
            // The zero byte added here is the terminator that parseData cuts off again: "a", a
            // line feed and "b" become hex(1):61,0a,62,00.
            out += "hex(1):" + hexList(value.text + std::string(1, '\0'));
          } else {
            out += "\"" + escape(value.text) + "\"";
          }
          break;
        case RegType::Dword: {
          char digits[16];
          // Padded to eight digits: 10 is written as dword:0000000a.
          std::snprintf(digits, sizeof digits, "dword:%08x", static_cast<unsigned>(value.number));
          out += digits;
          break;
        }
        case RegType::Other:
          out += value.raw;
          break;
      }
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

// Finds only keys with an entry of their own. With just "a\b" in the tree, "a" gives nullptr here
// although keyExists says true.
Key* findKey(Tree& tree, const std::string& path) {
  for (Key& key : tree.keys) {
    if (sameName(key.path, path)) return &key;
  }
  return nullptr;
}

const Key* findKey(const Tree& tree, const std::string& path) {
  for (const Key& key : tree.keys) {
    if (sameName(key.path, path)) return &key;
  }
  return nullptr;
}

bool keyExists(const Tree& tree, const std::string& path) {
  // The root exists even in an empty tree.
  if (path.empty()) return true;
  for (const Key& key : tree.keys) {
    if (within(key.path, path)) return true;
  }
  return false;
}

Key& createKey(Tree& tree, const std::string& path) {
  if (Key* key = findKey(tree, path)) return *key;
  if (!path.empty()) {
    std::string parent = parentOf(path);
    // The recursion adds the parents first: "a\b\c" in an empty tree appends "a", "a\b" and
    // "a\b\c". It must come before the push_back below, so that the new key is the last element
    // when its reference is returned. That reference is good until tree.keys next changes.
    if (!parent.empty()) createKey(tree, parent);
  }
  Key key;
  key.path = path;
  tree.keys.push_back(key);
  return tree.keys.back();
}

std::vector<std::string> subkeys(const Tree& tree, const std::string& path) {
  std::vector<std::string> names;
  for (const Key& key : tree.keys) {
    if (key.path.empty() || sameName(key.path, path) || !within(key.path, path)) continue;
    // Skips the parent and its backslash. For path "a" and key "a\b\c", start is 2, the next
    // backslash is at 3, and the name is "b".
    size_t start = path.empty() ? 0 : path.size() + 1;
    size_t end = key.path.find('\\', start);
    std::string name = key.path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool seen = false;
    // Several deeper keys can share one subkey; it is listed once, in the spelling met first.
    for (const std::string& n : names) seen = seen || sameName(n, name);
    if (!seen) names.push_back(name);
  }
  return names;
}

// An empty path matches each key and so empties the tree.
bool removeKey(Tree& tree, const std::string& path) {
  size_t before = tree.keys.size();
  tree.keys.erase(std::remove_if(tree.keys.begin(), tree.keys.end(),
                                 [&](const Key& key) { return within(key.path, path); }),
                  tree.keys.end());
  return tree.keys.size() != before;
}

// The pointer returned is good until key.values next changes.
Value* findValue(Key& key, const std::string& name) {
  for (Value& value : key.values) {
    if (sameName(value.name, name)) return &value;
  }
  return nullptr;
}

const Value* findValue(const Key& key, const std::string& name) {
  for (const Value& value : key.values) {
    if (sameName(value.name, name)) return &value;
  }
  return nullptr;
}

void setValue(Key& key, const Value& value) {
  if (Value* old = findValue(key, value.name)) {
    // The assignment replaces the type and all data, so nothing of the old kind is left, but the
    // first spelling is put back: setting "PORT" over "Port" leaves the name "Port" in its old
    // place.
    std::string spelling = old->name;
    *old = value;
    old->name = spelling;
  } else {
    key.values.push_back(value);
  }
}

}  // namespace regfile
}  // namespace kvp
