/*
 * Turns a layout on disk into a new data file. readLayoutFile fills a ToolLayout, completePassword
 * adds a password where protection lacks one, and makeFile creates the file from the result. As
 * makeFile takes the layout as const and fills in nothing, the password has to be settled before
 * it. Failures go back to the caller as text or in a LayoutResult.
 */
#include "tools/kvnutil/layout_file.h"

#include <fstream>
#include <sstream>

#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "tools/kvnutil/tool_support.h"

namespace kvnutil {

bool readLayoutFile(const std::string& path, ToolLayout& layout, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot be read";
    return false;
  }
  std::string why;
  if (!parseLayout(text.str(), layout, why)) {
    error = path + ": " + why;
    return false;
  }
  return true;
}

// A password already in the layout wins, and the given one is then ignored. Indexed layouts pass
// at once, since protection is read from the keyed part only.
bool completePassword(ToolLayout& layout, const std::string& password, std::string& error) {
  kv::ProtectionLayout& p = layout.keyed.protection;
  if (layout.indexed || !p.enabled || !p.password.empty()) return true;
  p.password = password;
  if (p.password.empty()) {
    error = std::string("protection.password: missing; give it in the layout, with --password or in ") +
            kPasswordVariable;
    return false;
  }
  return true;
}

kv::LayoutResult makeFile(const std::string& hostPath, const ToolLayout& layout) {
  kv::LayoutResult r;
  const std::string path = libraryPath(hostPath);
  if (path.empty()) {
    r.error = kv::kErrCantOpen;
    r.message = "the library has no name for this path";
    return r;
  }
  return layout.indexed ? kv::createIndexedFile(path, layout.recordLength, layout.maxRecords)
                        : kv::createKeyedFile(path, layout.keyed);
}

std::string layoutSummary(const ToolLayout& layout) {
  if (layout.indexed) {
    return "indexed file, records of " + std::to_string(layout.recordLength) + " bytes";
  }
  const kv::FileLayout& l = layout.keyed;
  std::string s = "keyed file, ";
  // Length 0 is tested first, so dataBlocks has no effect on the summary of a file without record
  // data.
  if (l.maxRecordLength == 0) {
    s += "keys only";
  } else {
    s += l.dataBlocks ? "records in data blocks" : "records stored directly";
  }
  // An empty key list is counted as one key, so the text reads "1 key" and not "0 keys".
  const size_t keys = l.keys.empty() ? 1 : l.keys.size();
  s += ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys");
  s += ", blocks of " + std::to_string(l.blockSize) + " bytes";
  if (l.protection.enabled) s += ", protected (mode " + std::to_string(l.protection.mode) + ")";
  return s;
}

}  // namespace kvnutil
