// How hard the library works to keep a file whole across a crash.
//
//   none     no journal: a killed process or a failing write may leave a
//            file half written (the format's own behaviour)
//   journal  a rollback journal beside each data file (the default): a
//            killed process or a failing write leaves every file as it was
//            before the operation or the transaction
//   fsync    the journal, and the journal and the data are put on the
//            device (fsync) at the end of every unlocked write and commit:
//            safe against a power loss too
//
// The environment variable KVFILE32_DURABILITY wins where set; otherwise the
// library setting "Durability" (platform/settings.h) decides. Read once, at
// the first use; an unknown value keeps the default and is reported through
// the debugger output.
#pragma once

namespace kv {

enum class Durability { None, Journal, Fsync };

// The durability in force (a test override first).
Durability durability();

// Parses "none", "journal" or "fsync" (any letter case); false otherwise.
bool parseDurability(const char* text, Durability& out);

// Makes durability() return `level` for the life of the object (tests).
class DurabilityOverride {
 public:
  explicit DurabilityOverride(Durability level);
  ~DurabilityOverride();
  DurabilityOverride(const DurabilityOverride&) = delete;
  DurabilityOverride& operator=(const DurabilityOverride&) = delete;

 private:
  int previous_;
};

}  // namespace kv
