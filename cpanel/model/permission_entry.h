// Permission entries as the Permissions page shows and builds them: the
// value name user "/" company and the data "[" access "][" mode "]["
// dictionary list "][" settings list "]" that the server reads at sign-on
// (server/sign_on.h).
#pragma once

#include <string>

#include "cpanel/model/outcome.h"

namespace kvc {

// One row of the list: six texts.
struct PermissionEntry {
  std::string access;        // "A" or "D" as stored (the character after the first "[")
  std::string mode;          // "R" or "RW" as stored
  std::string user;          // before the first "/" of the value name
  std::string company;       // the rest of the value name
  std::string dictionaries;  // ";"-separated paths, "*" for any
  std::string settings;      // likewise

  // The text of column 0..5 (access, mode, user, company, dictionaries,
  // settings); "" for any other column.
  const std::string& column(int index) const;
};

// What the user typed on the page (or on the command line).
struct EntryInput {
  std::string user;
  std::string company;
  bool denied = false;    // "Access Denied:" ticked
  bool readOnly = false;  // "Read Only:" ticked
  std::string dictionaries;
  std::string settings;
};

// Field limits of the edits (characters used).
constexpr size_t kUserLimit = 64;
constexpr size_t kCompanyLimit = 127;
constexpr size_t kListLimit = 127;

// Splits a value of the Security key into a row, the way the server splits
// it: the user ID is the name before the first "/", the company code the
// rest; the access letter is the character after the first "["; the mode
// runs from the fourth character after that "[" to the next "]"; each list
// begins two characters after the preceding "]" and runs to the next "]"
// (or the end). Data without "[" give empty texts. False (no row) for a
// name without "/" (such as SecurityDefault).
bool splitEntry(const std::string& name, const std::string& data, PermissionEntry& entry);

// The value name of a look-up or removal: user "/" company, each "*" when
// empty.
std::string lookupName(const std::string& user, const std::string& company);

// The data stored for the input: "[" ("D" if denied else "A") "][" ("R" if
// read only else "RW") "][" dictionaries "][" settings "]".
std::string entryData(const EntryInput& input);

// Refuses (Refused, with a message naming the field: "User ID", "Company
// Code", "Data Dictionary" or "INI File") an input the server would read
// differently from what was typed: a "[" or "]" in any of the four texts,
// a "/" in the user ID, or a text longer than its edit's limit. Empty user
// ID or company code are not refused here (storing then does nothing).
Result validateInput(const EntryInput& input);

// The row the edits show after a double click: the input built back from a
// row (denied when the access letter is "D", read only when the mode does
// not begin with "RW").
EntryInput inputFromEntry(const PermissionEntry& entry);

// An edit that loses the focus while empty gets "*".
std::string textAfterFocusLoss(const std::string& text);

// The page is marked modified when both user ID and company code are
// non-empty.
bool marksPageModified(const std::string& user, const std::string& company);

}  // namespace kvc
