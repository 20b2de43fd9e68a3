// kvnutil create: a new, empty data file from a layout file.
#include <filesystem>

#include "kvfile32/storage/file_creator.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/layout_file.h"

namespace kvnutil {

namespace {

// The creator's messages for file errors start with "path: <name>: ".
bool isFileError(const kv::LayoutResult& r) { return r.message.compare(0, 6, "path: ") == 0; }

std::string fileErrorReason(const kv::LayoutResult& r) {
  const size_t colon = r.message.rfind(": ");
  return colon == std::string::npos ? r.message : r.message.substr(colon + 2);
}

}  // namespace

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
    return kExitFailed;
  }
  const kv::LayoutResult made = makeFile(o.file, layout);
  if (!made.ok()) {
    if (isFileError(made)) {
      report(io, "create: cannot create " + o.file + ": " + fileErrorReason(made) + " (" +
                     libraryError(made.error) + ")");
      return kExitFailed;
    }
    report(io, "create: " + o.layout + ": " + made.message + " (" + libraryError(made.error) + ")");
    return kExitUnusable;
  }
  io.out << "created " << o.file << ": " << layoutSummary(layout) << "\n";
  return kExitOk;
}

}  // namespace kvnutil
