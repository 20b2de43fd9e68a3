// The Permissions page's list and its registry work: loading the entries of
// the Security key, looking up, storing and removing one, the sort by
// column and the stored column widths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpanel/model/outcome.h"
#include "cpanel/model/permission_entry.h"

namespace kvc {

// Page texts.
constexpr const char* kPermissionsPageTitle = "&Permissions";
constexpr const char* kPermissionsHeading = "Add, Edit or Remove Access Permissions:";
constexpr const char* kReadOnlyLabel = "Read Only:";
constexpr const char* kDeniedLabel = "Access Denied:";
constexpr const char* kAddButton = "&Add";
constexpr const char* kUpdateButton = "&Update";
constexpr const char* kRemoveButton = "&Remove";
constexpr const char* kUserLabel = "User ID:";
constexpr const char* kCompanyLabel = "Company Code:";
constexpr const char* kDictionaryLabel = "Data Dictionary:";
constexpr const char* kSettingsLabel = "INI File:";

constexpr int kColumnCount = 6;
// Column titles and default widths in pixels.
extern const char* const kColumnTitles[kColumnCount];  // "Access", "R/W", "UserID", "Company Code", "Data Dictionary Path", "INI Path"
extern const int kDefaultColumnWidths[kColumnCount];   // 50, 40, 50, 90, 120, 60

// Loads every entry of the Security key in stored order, skipping names
// without "/". A missing Security key gives Done and an empty list; a
// damaged registry file gives Failed with its message and an empty list.
Result loadEntries(std::vector<PermissionEntry>& entries);

// The button states that follow the look-up of the typed name
// (lookupName): an existing value disables Add and enables Update and
// Remove; otherwise the reverse. A missing key counts as no value.
struct EntryButtons {
  bool add = true;
  bool update = false;
  bool remove = false;
};
EntryButtons lookUpButtons(const std::string& user, const std::string& company);

// Whether the value user "/" company exists (no "*" substitution).
bool entryExists(const std::string& user, const std::string& company);

// Add, Update, OK, Apply: validates (validateInput; Refused with the
// field's message); an empty user ID or company code does nothing (Done);
// a missing Security key does nothing (Done with `stored` false); else sets
// the value user "/" company to entryData as text. A failed write gives
// Failed with "Update Error" (or the damaged file's message). `stored` says
// whether the value was written.
Result storeEntry(const EntryInput& input, bool* stored = nullptr);

// The question asked before a removal, for the typed user ID and company
// code (each "*" when empty).
std::string removalQuestion(const std::string& user, const std::string& company);

// Removes the value lookupName(user, company). A value or key that does not
// exist gives Failed with a message (the page shows nothing then and keeps
// the edits; it clears them only on Done).
Result removeEntry(const std::string& user, const std::string& company);

// Sorting by header clicks: six direction flags, all clear at first. A click
// on a column flips its flag; set sorts descending, clear ascending, texts
// compared without regard to case. The sort is stable.
class ColumnSort {
 public:
  // Flips the column's flag and sorts `entries` accordingly; returns true
  // when the order is now descending. Columns outside 0..5 do nothing.
  bool click(int column, std::vector<PermissionEntry>& entries);
  bool descending(int column) const;

 private:
  bool flags_[kColumnCount] = {false, false, false, false, false, false};
};

// Column widths: the 32-bit values WidthColumn0..WidthColumn5 under the
// server key. loadColumnWidths starts from the defaults and takes a stored
// value's low byte when it is not 0 (so widths 1..255 are restored).
// saveColumnWidths stores each width as given (Failed with the message when
// a write fails; the server key is created if missing).
void loadColumnWidths(int widths[kColumnCount]);
Result saveColumnWidths(const int widths[kColumnCount]);
std::string widthValueName(int column);  // "WidthColumn" + digit

}  // namespace kvc
