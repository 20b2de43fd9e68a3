// kvnutil create: a new, empty data file from a layout file.
#include <filesystem>

#include "kvfile32/error.h"
#include "kvfile32/storage/file_creator.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/host_file.h"
#include "tools/kvnutil/layout_file.h"

namespace kvnutil {

int runCreate(Io& io, const CreateOptions& o) {
  ToolLayout layout;
  std::string error;
  if (!readLayoutFile(o.layout, layout, error)) {
    report(io, "create: " + error);
    return kExitUnusable;
  }
  if (!completePassword(layout, passwordFrom(o.password), error)) {
    report(io, "create: " + o.layout + ": " + error);
    return kExitUnusable;
  }
  std::error_code ec;
  if (std::filesystem::exists(o.file, ec)) {
    report(io, "create: " + o.file + " already exists; kvnutil never replaces a file");
    return kExitUnusable;
  }
  const kv::LayoutResult made = makeFile(o.file, layout);
  if (!made.ok()) {
    // The creator fails with error 1 or 19 only for the file itself; every
    // other number names a layout member.
    if (made.error == kv::kErrCantOpen || made.error == kv::kErrWrite) {
      const std::string cause = createFailureCause(o.file);
      report(io, "create: cannot create " + o.file + ": " + (cause.empty() ? "the host refuses it" : cause) + " (" +
                     libraryError(made.error) + ")");
      return kExitUnusable;
    }
    report(io, "create: " + o.layout + ": " + made.message + " (" + libraryError(made.error) + ")");
    return kExitUnusable;
  }
  io.out << "created " << o.file << ": " << layoutSummary(layout) << "\n";
  return kExitOk;
}

}  // namespace kvnutil
