// The Permissions page's list and registry work.
#include "cpanel/model/permission_list.h"

#include <algorithm>

#include "cpanel/model/applet_start.h"
#include "platform/registry.h"

namespace kvc {

// Reads and writes the list of permission entries and its column widths in the registry, and sorts
// the loaded rows in memory. Entries live as values under the Security key, widths under the
// server key. Nothing is cached between calls, so a caller must run loadEntries again to see a
// store or removal. Only ColumnSort keeps state, one direction flag per column.
const char* const kColumnTitles[kColumnCount] = {"Access",       "R/W", "UserID", "Company Code",
                                                 "Data Dictionary Path", "INI Path"};
const int kDefaultColumnWidths[kColumnCount] = {50, 40, 50, 90, 120, 60};

namespace {

// Room for the longest name storeEntry can write: 64 for the user, 1 for the slash and 127 for the
// company make 192.
constexpr size_t kNameArea = 192;   // value names longer than this are not listed
constexpr size_t kDataArea = 2048;  // data beyond this are not shown

// Folds ASCII letters only and ignores the locale; other bytes stay as they are.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

int compareNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes above 127 sort after ASCII whether or not plain char is signed.
    const unsigned char x = static_cast<unsigned char>(fold(a[i]));
    const unsigned char y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

Result loadEntries(std::vector<PermissionEntry>& entries) {
  entries.clear();
  std::vector<kvp::RegValue> values;
  const kvp::RegError e = kvp::regListValues(securityKeyPath(), values);
  if (e == kvp::RegError::BadFile) return registryFailure("Security");
  // Errors other than a damaged file, such as a missing key, count as an empty list, not as a
  // failure.
  if (e != kvp::RegError::None) return Result::done();
  for (const kvp::RegValue& v : values) {
    if (v.name.size() > kNameArea) continue;
    // A value that is not text still gets a row if its name has a slash, with its four data
    // columns empty.
    std::string data = v.type == kvp::RegType::String ? v.text : std::string();
    if (data.size() > kDataArea) data.resize(kDataArea);
    PermissionEntry entry;
    if (splitEntry(v.name, data, entry)) entries.push_back(entry);
  }
  return Result::done();
}

bool entryExists(const std::string& user, const std::string& company) {
  kvp::RegValue value;
  return kvp::regReadValue(securityKeyPath(), user + "/" + company, value) == kvp::RegError::None;
}

EntryButtons lookUpButtons(const std::string& user, const std::string& company) {
  EntryButtons buttons;
  kvp::RegValue value;
  // Any error, a damaged file included, leaves the defaults: Add enabled, the other two disabled.
  if (kvp::regReadValue(securityKeyPath(), lookupName(user, company), value) == kvp::RegError::None) {
    buttons.add = false;
    buttons.update = true;
    buttons.remove = true;
  }
  return buttons;
}

Result storeEntry(const EntryInput& input, bool* stored) {
  // Cleared before the first return, so each path that writes nothing reports false.
  if (stored != nullptr) *stored = false;
  Result check = validateInput(input);
  if (!check.ok()) return check;
  // Unlike look-up and removal, storing does not turn an empty text into "*"; the star has to be
  // given explicitly.
  if (input.user.empty() || input.company.empty()) return Result::done();
  const kvp::RegError exists = kvp::regKeyExists(securityKeyPath());
  if (exists == kvp::RegError::BadFile) return registryFailure("Security");
  // The key is not created here. The result is still Done, so the caller learns that nothing was
  // written only through stored.
  if (exists != kvp::RegError::None) return Result::done();
  if (kvp::regWriteString(securityKeyPath(), input.user + "/" + input.company, entryData(input)) !=
      kvp::RegError::None) {
    return registryFailure(nullptr);
  }
  if (stored != nullptr) *stored = true;
  return Result::done();
}

std::string removalQuestion(const std::string& user, const std::string& company) {
  const std::string u = user.empty() ? "*" : user;
  const std::string c = company.empty() ? "*" : company;
  return "You are about to delete permission for UserID <" + u + "> and Company Code <" + c +
         ">. Are you sure?";
}

Result removeEntry(const std::string& user, const std::string& company) {
  const std::string name = lookupName(user, company);
  const kvp::RegError e = kvp::regDeleteValue(securityKeyPath(), name);
  if (e == kvp::RegError::None) return Result::done();
  if (e == kvp::RegError::BadFile) return registryFailure("Security");
  if (e == kvp::RegError::NotFound) return Result::failed("No permission entry " + name + ".");
  return registryFailure(nullptr);
}

bool ColumnSort::click(int column, std::vector<PermissionEntry>& entries) {
  if (column < 0 || column >= kColumnCount) return false;
  // Flipped before sorting, and flags start clear, so the first click on a column sorts
  // descending.
  flags_[column] = !flags_[column];
  const bool down = flags_[column];
  std::stable_sort(entries.begin(), entries.end(), [column, down](const PermissionEntry& a, const PermissionEntry& b) {
    const int c = compareNoCase(a.column(column), b.column(column));
    // Strict in both directions, as std::stable_sort requires. Equal texts give false either way
    // and keep their order from an earlier sort by another column.
    return down ? c > 0 : c < 0;
  });
  return down;
}

bool ColumnSort::descending(int column) const {
  return column >= 0 && column < kColumnCount && flags_[column];
}

std::string widthValueName(int column) { return "WidthColumn" + std::to_string(column); }

void loadColumnWidths(int widths[kColumnCount]) {
  for (int i = 0; i < kColumnCount; ++i) {
    widths[i] = kDefaultColumnWidths[i];
    uint32_t stored = 0;
    if (kvp::regReadDword(serverKeyPath(), widthValueName(i), stored) == kvp::RegError::None &&
        (stored & 0xFFu) != 0) {
      widths[i] = static_cast<int>(stored & 0xFFu);
    }
  }
}

Result saveColumnWidths(const int widths[kColumnCount]) {
  for (int i = 0; i < kColumnCount; ++i) {
    // Stops at the first failed write; widths of earlier columns are already stored by then.
    if (kvp::regWriteDword(serverKeyPath(), widthValueName(i), static_cast<uint32_t>(widths[i])) !=
        kvp::RegError::None) {
      return registryFailure("WidthColumn");
    }
  }
  return Result::done();
}

}  // namespace kvc
