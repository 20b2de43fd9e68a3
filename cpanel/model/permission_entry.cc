// Permission entries: splitting, building and checking them.
#include "cpanel/model/permission_entry.h"

#include "server/sign_on.h"

namespace kvc {
namespace {

// Converts permission entries between their stored form, a value name plus bracketed data, and the
// form a user edits. Reading runs through splitEntry, which leaves the data to the sign-on
// splitter, and then inputFromEntry. Writing needs validateInput before entryData, because
// entryData joins the texts without escaping and a bracket inside one would shift the fields after
// it.
bool hasBracket(const std::string& text) { return text.find_first_of("[]") != std::string::npos; }

}  // namespace

const std::string& PermissionEntry::column(int index) const {
  // Static, so the reference returned for an index outside 0..5 stays valid after the call.
  static const std::string none;
  switch (index) {
    case 0: return access;
    case 1: return mode;
    case 2: return user;
    case 3: return company;
    case 4: return dictionaries;
    case 5: return settings;
    default: return none;
  }
}

bool splitEntry(const std::string& name, const std::string& data, PermissionEntry& entry) {
  const size_t slash = name.find('/');
  // Returns before entry is touched, so the caller's row keeps its old content for a name without
  // a slash.
  if (slash == std::string::npos) return false;
  entry = PermissionEntry();
  entry.user = name.substr(0, slash);
  entry.company = name.substr(slash + 1);
  // The columns show what sign-on reads.
  kvs::EntryFields fields;
  kvs::splitEntryData(data, fields);
  entry.access = fields.access;
  entry.mode = fields.mode;
  entry.dictionaries = fields.dictionaries;
  entry.settings = fields.settings;
  return true;
}

std::string lookupName(const std::string& user, const std::string& company) {
  return (user.empty() ? std::string("*") : user) + "/" + (company.empty() ? std::string("*") : company);
}

std::string entryData(const EntryInput& input) {
  return std::string("[") + (input.denied ? "D" : "A") + "][" + (input.readOnly ? "R" : "RW") + "][" +
         input.dictionaries + "][" + input.settings + "]";
}

Result validateInput(const EntryInput& input) {
  struct Field {
    const char* label;
    const std::string* text;
    size_t limit;
  };
  const Field fields[] = {{"User ID", &input.user, kUserLimit},
                          {"Company Code", &input.company, kCompanyLimit},
                          {"Data Dictionary", &input.dictionaries, kListLimit},
                          {"INI File", &input.settings, kListLimit}};
  for (const Field& f : fields) {
    if (hasBracket(*f.text)) {
      return Result::refused(std::string(f.label) + ": \"[\" and \"]\" are not allowed.");
    }
    // Sizes are counted in bytes, and a text of exactly the limit passes.
    if (f.text->size() > f.limit) {
      return Result::refused(std::string(f.label) + ": at most " + std::to_string(f.limit) + " characters.");
    }
    if (f.text->find('\0') != std::string::npos) {
      return Result::refused(std::string(f.label) + ": a zero byte is not allowed.");
    }
  }
  if (input.user.find('/') != std::string::npos) return Result::refused("User ID: \"/\" is not allowed.");
  return Result::done();
}

EntryInput inputFromEntry(const PermissionEntry& entry) {
  EntryInput input;
  input.user = entry.user;
  input.company = entry.company;
  input.denied = entry.access == "D";
  // Anything not starting with "RW" counts as read only, including the empty mode of malformed
  // data. compare clamps the length, so a one-character mode is fine here.
  input.readOnly = entry.mode.compare(0, 2, "RW") != 0;
  input.dictionaries = entry.dictionaries;
  input.settings = entry.settings;
  return input;
}

std::string textAfterFocusLoss(const std::string& text) { return text.empty() ? std::string("*") : text; }

bool marksPageModified(const std::string& user, const std::string& company) {
  return !user.empty() && !company.empty();
}

}  // namespace kvc
