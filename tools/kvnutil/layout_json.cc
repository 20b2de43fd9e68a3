/*
 * Converts layout text into a ToolLayout and a ToolLayout back into JSON. parseLayout parses the
 * text and settles the kind of file, then reads the few indexed members itself or hands the root
 * to parseKeyed, which goes down through parseKey and parseSegment. At each level a Members object
 * wraps one JSON object together with its path. Readers stop at the first failure with the shared
 * error string filled in, so callers only pass the false upward. One flag table serves both
 * reading and printing.
 */
#include "tools/kvnutil/layout_json.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "tools/kvnutil/byte_text.h"

namespace kvnutil {

namespace {

using Json = nlohmann::ordered_json;

// The order here is the order in which names are printed and listed in messages. Bits 0x0001 and
// 0x0020 have no row, and parseFlags refuses them; other unnamed bits, such as 0x0080, can be
// given only by number.
const SegmentFlagName kFlagNames[] = {
    {0x0002, "upper-case", "bytes mapped to upper case"},
    {0x0004, "lower-case", "bytes mapped to lower case (not with upper-case)"},
    {0x0008, "fold-accents", "accented letters mapped to plain ones"},
    {0x0010, "reverse", "bytes stored in reverse order"},
    {0x0040, "null-segment", "the key is null when this segment is all null characters"},
    {0x0100, "null-key", "a one-segment key that is all null characters is null"},
    {0x0200, "auto-integer", "automatic sequence number, little-endian integer (bytes reversed)"},
    {0x0400, "zero-ends", "the value ends at its first 0x00 byte"},
    {0x0800, "auto-zero-filled", "automatic sequence number in decimal, zero-filled"},
    {0x1000, "auto-blank-filled", "automatic sequence number in decimal, blank-filled"},
    {0x2000, "flip-top-bit", "top bit of the first byte inverted (signed numbers sort)"},
};

// Walks one JSON object, checking member names and types and building the
// member's path for messages.
class Members {
 public:
  // Keeps references to the object and the error string, so both must outlive this reader. The
  // path is empty for the root, whose members are then named without a leading dot.
  Members(const Json& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {}

  // False when the value is not an object or has a member not in `known`.
  bool check(std::initializer_list<const char*> known) {
    if (!object_.is_object()) return fail(path_.empty() ? "the layout" : path_, "expected an object {...}");
    std::set<std::string> names;
    for (const char* k : known) names.insert(k);
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (names.count(it.key()) == 0) return fail(name(it.key()), "unknown member");
    }
    return true;
  }

  bool has(const char* key) const { return object_.contains(key); }
  // Throws when the member is absent, so has() or an equivalent test must come first.
  const Json& at(const char* key) const { return object_.at(key); }
  std::string name(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

  // The result is false in every case, so a caller can report and leave in one return statement.
  bool fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

  // A whole number from lo to hi, when the member is there.
  bool integer(const char* key, int64_t lo, int64_t hi, int64_t& out) {
    // An absent member counts as success and leaves out as it was, so a caller that reuses one
    // variable must test has() before copying it.
    if (!has(key)) return true;
    return integerValue(at(key), name(key), lo, hi, out);
  }

  bool integerValue(const Json& v, const std::string& where, int64_t lo, int64_t hi, int64_t& out) {
    if (!v.is_number_integer()) return fail(where, "expected a whole number from " + std::to_string(lo) + " to " +
                                                       std::to_string(hi));
    // Unsigned values are compared before the cast: 18446744073709551615 would otherwise become
    // -1, and the message would show a number that is not in the text. This relies on hi not being
    // negative.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return fail(where, std::to_string(u) + " is outside " + range(lo, hi));
      out = static_cast<int64_t>(u);
    } else {
      out = v.get<int64_t>();
    }
    // Catches signed values on both sides and unsigned ones below lo: a length of 0 passes the
    // test above and is refused here. By then out already holds the refused value.
    if (out < lo || out > hi) return fail(where, std::to_string(out) + " is outside " + range(lo, hi));
    return true;
  }

  bool boolean(const char* key, bool& out) {
    if (!has(key)) return true;
    if (!at(key).is_boolean()) return fail(name(key), "expected true or false");
    out = at(key).get<bool>();
    return true;
  }

  // A byte: a number 0..255 or a one-character text.
  bool byteValue(const Json& v, const std::string& where, uint8_t& out) {
    if (v.is_string()) {
      std::string bytes, why;
      if (!fromUtf8(v.get_ref<const std::string&>(), bytes, why)) return fail(where, why);
      // The length is taken after conversion, so a character of several UTF-8 bytes can still
      // count as one. The text "5" means the byte of that character, 0x35, not the number 5.
      if (bytes.size() != 1) return fail(where, "expected one character or a byte number 0..255");
      out = static_cast<uint8_t>(bytes[0]);
      return true;
    }
    int64_t n = 0;
    if (!integerValue(v, where, 0, 255, n)) return false;
    out = static_cast<uint8_t>(n);
    return true;
  }

 private:
  static std::string range(int64_t lo, int64_t hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

  const Json& object_;
  std::string path_;
  std::string& error_;
};

// A flag number given as a JSON number or as a text ("0x0400", "1024").
bool flagNumber(const Json& v, uint16_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    const uint64_t n = v.get<uint64_t>();
    if (n > 0xFFFF) return false;
    out = static_cast<uint16_t>(n);
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // strtoul would skip leading blanks and accept a sign, even wrapping "-1" round to a huge value,
  // so these are turned away first.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x0400" and "1024" are both 1024, while "010" is octal and
  // gives 8.
  const unsigned long n = std::strtoul(s.c_str(), &end, 0);
  // Refuses text without digits or with something after them. A number too big for unsigned long
  // comes back as ULONG_MAX and fails the 16-bit limit.
  if (end == s.c_str() || *end != '\0' || n > 0xFFFF) return false;
  out = static_cast<uint16_t>(n);
  return true;
}

// Reads either form of flags into one bit set. List items are combined with OR, so order and
// repeats do not matter: ["upper-case", 8] gives 0x0002 | 0x0008 = 0x000A. Outside a list a text
// is read only as a number, not as a name.
bool parseFlags(Members& m, const Json& v, const std::string& where, uint16_t& flags) {
  flags = 0;
  if (!v.is_array()) {
    if (!flagNumber(v, flags)) return m.fail(where, "expected a flag number 0..65535 or a list of flag names");
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string item = where + "[" + std::to_string(i) + "]";
      uint16_t bit = 0;
      bool named = false;
      if (v[i].is_string()) {
        for (const SegmentFlagName& f : kFlagNames) {
          if (v[i].get_ref<const std::string&>() == f.name) {
            bit = f.bit;
            named = true;
          }
        }
      }
      if (!named && !flagNumber(v[i], bit)) {
        std::string known;
        for (const SegmentFlagName& f : kFlagNames) known += std::string(known.empty() ? "" : ", ") + f.name;
        return m.fail(item, "unknown flag " + v[i].dump() + " (known: " + known + ", or a number)");
      }
      flags |= bit;
    }
  }
  // Tested on the finished set, so a number that holds these bits among others is caught too: 3 is
  // 0x0001 | 0x0002 and is refused. The message names the whole member, not a list item.
  if (flags & 0x0001) return m.fail(where, "bit 0x0001 is set by \"unique\": true of the key");
  if (flags & 0x0020) return m.fail(where, "bit 0x0020 is set by \"duplicatePrimaryKeys\": true of the file");
  return true;
}

// Checks each member on its own and leaves s partly filled on failure. Whether offset and length
// together fit the key is left to checkLayout.
bool parseSegment(const Json& v, const std::string& path, kv::SegmentLayout& s, std::string& error) {
  Members m(v, path, error);
  if (!m.check({"field", "offset", "length", "descending", "flags", "nullChar"})) return false;
  if (m.has("field")) {
    const Json& f = m.at("field");
    if (f.is_string() && f.get_ref<const std::string&>() == "key") {
      s.field = 255;
    } else if (f.is_string() && f.get_ref<const std::string&>() == "data") {
      s.field = 0;
    } else {
      int64_t n = 0;
      if (!f.is_number_integer()) return m.fail(m.name("field"), "expected \"key\", \"data\" or a field number 1..254");
      // The numbers 0 and 255 are let through and mean the same as "data" and "key".
      if (!m.integerValue(f, m.name("field"), 0, 255, n)) return false;
      s.field = static_cast<uint8_t>(n);
    }
  }
  int64_t n = 0;
  if (!m.integer("offset", 0, 4095, n)) return false;
  s.offset = static_cast<uint16_t>(n);
  // integer() accepts an absent member, so a required one needs its own test.
  if (!m.has("length")) return m.fail(m.name("length"), "missing (1..127 bytes)");
  if (!m.integer("length", 1, 127, n)) return false;
  s.length = static_cast<uint8_t>(n);
  if (!m.boolean("descending", s.descending)) return false;
  if (m.has("flags") && !parseFlags(m, m.at("flags"), m.name("flags"), s.flags)) return false;
  if (m.has("nullChar") && !m.byteValue(m.at("nullChar"), m.name("nullChar"), s.nullChar)) return false;
  return true;
}

// Appends segments in list order, each from a fresh SegmentLayout so that no value carries over
// from the one before. An empty list passes here.
bool parseKey(const Json& v, const std::string& path, kv::KeyLayout& key, std::string& error) {
  Members m(v, path, error);
  if (!m.check({"unique", "segments"})) return false;
  if (!m.boolean("unique", key.unique)) return false;
  if (!m.has("segments") || !m.at("segments").is_array()) {
    return m.fail(m.name("segments"), "expected a list of segments");
  }
  const Json& segments = m.at("segments");
  for (size_t i = 0; i < segments.size(); ++i) {
    kv::SegmentLayout s;
    if (!parseSegment(segments[i], m.name("segments") + "[" + std::to_string(i) + "]", s, error)) return false;
    key.segments.push_back(s);
  }
  return true;
}

bool parseText(Members& m, const Json& v, const std::string& where, std::string& out) {
  std::string why;
  if (!bytesFromJson(v, out, why)) return m.fail(where, why);
  return true;
}

// Overwrites only what the text names, so the defaults in l stand for the rest. m must wrap root
// and write to the same error string, since nested readers receive both directly.
bool parseKeyed(Members& m, const Json& root, kv::FileLayout& l, std::string& error) {
  if (!m.check({"kind", "blockSize", "dataBlocks", "maxRecordLength", "keyLength", "maxRecords", "fillPercent",
                "compressed", "separator", "fixedKeys", "counterCheck", "duplicatePrimaryKeys", "keys",
                "dictionary", "protection"})) {
    return false;
  }
  int64_t n = 0;
  if (!m.integer("blockSize", 0, 0x7FFFFFFF, n)) return false;
  // Without these has() tests an absent member would take the number left in n: a layout with only
  // "blockSize": 4096 would also get a maxRecordLength and a keyLength of 4096.
  if (m.has("blockSize")) l.blockSize = static_cast<int32_t>(n);
  if (!m.boolean("dataBlocks", l.dataBlocks)) return false;
  if (!m.integer("maxRecordLength", 0, 0x7FFFFFFF, n)) return false;
  if (m.has("maxRecordLength")) l.maxRecordLength = static_cast<int32_t>(n);
  if (!m.integer("keyLength", 0, 0x7FFFFFFF, n)) return false;
  if (m.has("keyLength")) l.keyLength = static_cast<int32_t>(n);
  if (!m.integer("maxRecords", 0, 0xFFFFFFFF, n)) return false;
  if (m.has("maxRecords")) l.maxRecords = static_cast<uint32_t>(n);
  if (!m.integer("fillPercent", 0, 0x7FFFFFFF, n)) return false;
  if (m.has("fillPercent")) l.fillPercent = static_cast<int32_t>(n);
  if (!m.boolean("compressed", l.compressed)) return false;
  if (!m.boolean("fixedKeys", l.fixedKeys)) return false;
  if (!m.boolean("counterCheck", l.counterCheck)) return false;
  if (!m.boolean("duplicatePrimaryKeys", l.duplicatePrimaryKeys)) return false;
  if (m.has("separator")) {
    const Json& s = m.at("separator");
    if (s.is_string() && s.get_ref<const std::string&>() == "default") {
      l.separator = kv::SeparatorKind::Default;
    } else if (s.is_string() && s.get_ref<const std::string&>() == "none") {
      l.separator = kv::SeparatorKind::None;
    } else {
      // Any text but the two words above is taken as a character. The number 138 makes a Byte
      // separator rather than Default, and layoutToJson keeps that difference.
      l.separator = kv::SeparatorKind::Byte;
      if (!m.byteValue(s, m.name("separator"), l.separatorByte)) {
        error += " (or \"default\", \"none\")";
        return false;
      }
    }
  }
  if (m.has("keys")) {
    const Json& keys = m.at("keys");
    if (!keys.is_array()) return m.fail("keys", "expected a list of keys");
    for (size_t k = 0; k < keys.size(); ++k) {
      kv::KeyLayout key;
      if (!parseKey(keys[k], "keys[" + std::to_string(k) + "]", key, error)) return false;
      l.keys.push_back(key);
    }
  }
  if (m.has("dictionary")) {
    const Json& dictionary = m.at("dictionary");
    if (!dictionary.is_array()) return m.fail("dictionary", "expected a list of entries");
    for (size_t e = 0; e < dictionary.size(); ++e) {
      const std::string where = "dictionary[" + std::to_string(e) + "]";
      if (!dictionary[e].is_array()) return m.fail(where, "expected a list of fields, the name first");
      kv::DictionaryEntry entry;
      for (size_t f = 0; f < dictionary[e].size(); ++f) {
        std::string field;
        if (!parseText(m, dictionary[e][f], where + "[" + std::to_string(f) + "]", field)) return false;
        entry.push_back(field);
      }
      l.dictionary.push_back(entry);
    }
  }
  if (m.has("protection")) {
    Members p(root.at("protection"), "protection", error);
    if (!p.check({"mode", "password"})) return false;
    // The presence of the member turns protection on. A missing password is no error here, because
    // completePassword can supply it later.
    l.protection.enabled = true;
    if (!p.has("mode")) return p.fail("protection.mode", "missing (0..3)");
    if (!p.integer("mode", 0, 3, n)) return false;
    l.protection.mode = static_cast<uint8_t>(n);
    if (p.has("password") && !parseText(p, p.at("password"), "protection.password", l.protection.password)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseLayout(const std::string& text, ToolLayout& layout, std::string& error) {
  // Starts from the defaults, so nothing of an earlier layout survives. After a failure the object
  // may hold the members read before the fault.
  layout = ToolLayout();
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's own text names its internals; the place is what helps.
    error = "not valid JSON (at character " + std::to_string(e.byte) + ")";
    return false;
  }
  Members m(root, "", error);
  if (!root.is_object()) return m.fail("the layout", "expected an object {...}");
  std::string kind = "keyed";
  if (m.has("kind")) {
    if (!m.at("kind").is_string()) return m.fail("kind", "expected \"keyed\" or \"indexed\"");
    kind = m.at("kind").get<std::string>();
  }
  // The kind is settled before the names are checked, since each kind has its own set: "keys" is
  // an unknown member in an indexed layout.
  if (kind == "indexed") {
    if (!m.check({"kind", "recordLength", "maxRecords"})) return false;
    layout.indexed = true;
    int64_t n = 0;
    if (!m.has("recordLength")) return m.fail("recordLength", "missing (1..65535 bytes)");
    if (!m.integer("recordLength", 1, 65535, n)) return false;
    layout.recordLength = static_cast<int32_t>(n);
    if (!m.integer("maxRecords", 0, 0xFFFFFFFF, n)) return false;
    // When maxRecords is absent n still holds recordLength; this test keeps 80 bytes per record
    // from becoming a limit of 80 records.
    if (m.has("maxRecords")) layout.maxRecords = static_cast<uint32_t>(n);
    return true;
  }
  if (kind != "keyed") return m.fail("kind", "\"" + kind + "\" is neither \"keyed\" nor \"indexed\"");
  return parseKeyed(m, root, layout.keyed, error);
}

// Uses the names and value forms that parseLayout reads, so the result can be parsed again. Values
// equal to the defaults are written out too.
Json layoutToJson(const ToolLayout& layout) {
  Json j = Json::object();
  if (layout.indexed) {
    j["kind"] = "indexed";
    j["recordLength"] = layout.recordLength;
    j["maxRecords"] = layout.maxRecords;
    return j;
  }
  const kv::FileLayout& l = layout.keyed;
  j["kind"] = "keyed";
  j["blockSize"] = l.blockSize;
  j["dataBlocks"] = l.dataBlocks;
  j["maxRecordLength"] = l.maxRecordLength;
  j["keyLength"] = l.keyLength;
  j["maxRecords"] = l.maxRecords;
  // Left out without data blocks, where checkLayout refuses a percentage such as 50.
  if (l.dataBlocks) j["fillPercent"] = l.fillPercent;
  j["compressed"] = l.compressed;
  switch (l.separator) {
    case kv::SeparatorKind::Default: j["separator"] = "default"; break;
    case kv::SeparatorKind::None: j["separator"] = "none"; break;
    case kv::SeparatorKind::Byte: j["separator"] = l.separatorByte; break;
  }
  j["fixedKeys"] = l.fixedKeys;
  j["counterCheck"] = l.counterCheck;
  j["duplicatePrimaryKeys"] = l.duplicatePrimaryKeys;
  Json keys = Json::array();
  for (const kv::KeyLayout& key : l.keys) {
    Json k = Json::object();
    k["unique"] = key.unique;
    Json segments = Json::array();
    for (const kv::SegmentLayout& s : key.segments) {
      Json seg = Json::object();
      if (s.field == 255) {
        seg["field"] = "key";
      } else if (s.field == 0) {
        seg["field"] = "data";
      } else {
        seg["field"] = s.field;
      }
      seg["offset"] = s.offset;
      seg["length"] = s.length;
      seg["descending"] = s.descending;
      seg["flags"] = segmentFlagsToJson(s.flags);
      seg["nullChar"] = s.nullChar;
      segments.push_back(seg);
    }
    k["segments"] = segments;
    keys.push_back(k);
  }
  j["keys"] = keys;
  Json dictionary = Json::array();
  for (const kv::DictionaryEntry& entry : l.dictionary) {
    Json e = Json::array();
    for (const std::string& field : entry) e.push_back(bytesToJson(field));
    dictionary.push_back(e);
  }
  j["dictionary"] = dictionary;
  if (l.protection.enabled) {
    Json p = Json::object();
    p["mode"] = l.protection.mode;
    j["protection"] = p;
  }
  return j;
}

// Works in two passes, named bits in table order and then the rest from the lowest up: 0x8402
// gives "upper-case", "zero-ends", "0x8000".
Json segmentFlagsToJson(uint16_t flags) {
  Json list = Json::array();
  for (const SegmentFlagName& f : kFlagNames) {
    if (flags & f.bit) {
      list.push_back(f.name);
      // Clearing each named bit leaves only unnamed ones for the loop below; otherwise a named
      // flag would be listed twice.
      flags = static_cast<uint16_t>(flags & ~f.bit);
    }
  }
  // Shifting 0x8000 gives 0x10000, which the cast cuts to 0, and that ends the loop after all 16
  // bits.
  for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
    if (flags & bit) {
      char number[8];
      std::snprintf(number, sizeof number, "0x%04X", bit);
      list.push_back(number);
    }
  }
  return list;
}

// Built from the list form, so names and order agree with it: 0x040A gives "upper-case
// fold-accents zero-ends".
std::string segmentFlagsText(uint16_t flags) {
  const Json list = segmentFlagsToJson(flags);
  if (list.empty()) return "-";
  std::string text;
  for (const Json& item : list) text += (text.empty() ? "" : " ") + item.get<std::string>();
  return text;
}

}  // namespace kvnutil
