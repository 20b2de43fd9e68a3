// Settings files with the rules of GetPrivateProfileStringA (see
// profile_file.h).
#include "platform/profile_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text_case.h"

namespace kvp {
namespace {

// Answers settings lookups from the text of an INI file. readProfileFile loads the bytes, stopping
// at the size limit below, and profileLookup parses them afresh into sections and entries on each
// call, so no state is kept between calls. The arguments then pick one of three answers: the
// section names, the key names of one section, or one value. copyList and copyText write the
// result into the caller's buffer and decide the count returned.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// Both parts are trimmed and the key is not empty. Quotes around the value are still there;
// profileLookup strips them.
struct Entry {
  std::string key;
  std::string value;
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
};

// '\r' counts as blank, so trimming a line also removes the CR of a CRLF line end.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<Section> parse(const std::string& text) {
  std::vector<Section> sections;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    // Steps over the '\n'. After a last line without one, pos ends beyond the text and the loop
    // stops.
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      // The section above stays open, so key lines that follow still go into it.
      if (close == std::string::npos) continue;  // not a section, and no key either
      Section section;
      section.name = trim(line.substr(1, close - 1));
      // A repeated name gets its own Section. findSection returns the first match, so keys under
      // the repeat are not reached by a lookup.
      sections.push_back(section);
      continue;
    }
    // The first "=" splits the line: "a=b=c" gives key "a" and value "b=c".
    size_t equals = line.find('=');
    if (sections.empty() || equals == std::string::npos) continue;
    Entry entry;
    entry.key = trim(line.substr(0, equals));
    entry.value = trim(line.substr(equals + 1));
    if (!entry.key.empty()) sections.back().entries.push_back(entry);
  }
  return sections;
}

// The pointer returned points into `sections` and is good only while that vector lives unchanged.
const Section* findSection(const std::vector<Section>& sections, const char* name) {
  std::string wanted = trim(name);
  for (const Section& section : sections) {
    if (sameTextIgnoringCase(section.name, wanted)) return &section;
  }
  return nullptr;
}

// One text: cut to size - 1 characters.
uint32_t copyText(const std::string& text, char* result, uint32_t size) {
  // Must come first: size - 1 would wrap around for 0. With size 4, "hello" becomes "hel" and a
  // zero, and the count is 3.
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(result, text.data(), n);
  result[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Names each followed by a zero and a final extra zero; cut so that two
// zeros end the area, and the count is then size - 2.
uint32_t copyList(const std::vector<std::string>& names, char* result, uint32_t size) {
  if (size == 0) return 0;
  std::string all;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    all += name;
    all += '\0';
  }
  if (size < 2) {
    result[0] = '\0';
    return 0;
  }
  // For the names "ab" and "c", `all` has 5 bytes. Size 7 takes them whole and returns 5; size 6
  // goes to the cut below, copies 4 bytes and returns 4.
  if (all.size() + 1 < size) {  // a list that fills the area exactly counts as cut
    std::memcpy(result, all.data(), all.size());
    result[all.size()] = '\0';
    if (all.empty()) return 0;
    return static_cast<uint32_t>(all.size());
  }
  std::memcpy(result, all.data(), size - 2);
  result[size - 2] = '\0';
  result[size - 1] = '\0';
  return size - 2;
}

// Removes one pair of like quotes. A lone quote character is shorter than 2 and stays.
std::string stripQuotes(const std::string& value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

bool readProfileFile(const std::string& hostPath, std::string& text) {
  std::FILE* file = std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) return false;
  text.clear();
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    if (text.size() > kMaxFileSize) {
      // A longer file is cut here, not refused: the call still returns true.
      text.resize(kMaxFileSize);
      break;
    }
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it must be asked before fclose.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

uint32_t profileLookup(const std::string* text, const char* section, const char* key, const char* defaultText,
                       char* result, uint32_t size) {
  std::vector<Section> sections;
  if (text != nullptr) sections = parse(*text);
  if (section == nullptr) {
    std::vector<std::string> names;
    for (const Section& s : sections) names.push_back(s.name);
    return copyList(names, result, size);
  }
  const Section* found = findSection(sections, section);
  if (key == nullptr) {
    // A section that is missing or has no keys gives the default text, as
    // it stands.
    if (found == nullptr || found->entries.empty()) return copyText(defaultText != nullptr ? defaultText : "", result, size);
    std::vector<std::string> names;
    for (const Entry& entry : found->entries) {
      if (entry.key[0] != ';') names.push_back(entry.key);  // comments are found, not listed
    }
    return copyList(names, result, size);
  }
  if (found != nullptr) {
    for (const Entry& entry : found->entries) {
      // An entry with an empty value also ends the search, giving an empty text and not the
      // default.
      if (sameTextIgnoringCase(entry.key, trim(key))) return copyText(stripQuotes(entry.value), result, size);
    }
  }
  std::string fallback = defaultText != nullptr ? defaultText : "";
  while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
  return copyText(fallback, result, size);
}

}  // namespace kvp
