// Layout files on disk, and making a new data file from a layout.
#pragma once

#include <string>

#include "kvfile32/storage/file_layout.h"
#include "tools/kvnutil/layout_json.h"

namespace kvnutil {

// Reads and parses the layout file `path` (a host path). False with `error`
// ("LAYOUT: member: what is wrong").
bool readLayoutFile(const std::string& path, ToolLayout& layout, std::string& error);

// A protected layout without a password takes `password`. False with
// `error` when it still has none.
bool completePassword(ToolLayout& layout, const std::string& password, std::string& error);

// Creates the new file `hostPath` from the layout. The file must not exist.
// The creator checks the layout first (checkLayout for keyed files); the
// result names the layout member at fault, or the file error.
kv::LayoutResult makeFile(const std::string& hostPath, const ToolLayout& layout);

// A one-line summary of a layout ("keyed file, records in data blocks,
// 3 keys").
std::string layoutSummary(const ToolLayout& layout);

}  // namespace kvnutil
