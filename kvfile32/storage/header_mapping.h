// The header bytes of a keyed file read through a shared mapping.
//
// Taking the header lock and the unlocked read check both read the 256
// header bytes, once per operation. Where the file system keeps a shared
// mapping of the file coherent with writes (platform/mapping.h: local file
// systems), the open maps the first bytes of a keyed file and those reads
// copy out of the mapping without a system call; elsewhere, and when the
// setting is off, they read through the descriptor as before. Indexed files
// and views are not mapped, and nothing is on Windows (mapping_win32.cc).
//
// The setting: the environment variable KVFILE32_HEADER_MAPPING ("0" or
// "1") wins where set; otherwise the library setting "HeaderMapping"
// (platform/settings.h) decides; the default is on. Read once, at the first
// use; a malformed value keeps the default and is reported through the
// debugger output.
//
// Contract: mapHeader and readHeaderBytes are called by the thread that
// holds the file's operationLock, or before the file is listed; unmapHeader
// at close, before the descriptor is closed.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Whether keyed files are opened with their header mapped (a test override
// first).
bool headerMappingEnabled();

// Parses "0" or "1" (also "off"/"on", "no"/"yes", "false"/"true", any letter
// case, blanks around allowed); false otherwise.
bool parseHeaderMapping(const char* text, bool& out);

// Maps the header of the open keyed file when the setting and the file
// system allow it; leaves the file unmapped otherwise. Never fails.
void mapHeader(OpenFile& file);

// Removes the file's mapping, if any.
void unmapHeader(OpenFile& file);

// Whether the file's header is read through a mapping.
bool headerMapped(const OpenFile& file);

// Reads the 256 header bytes of the file into `out`: from the mapping when
// the file has one, else through the descriptor. Returns what a read would:
// 256, fewer at the end of the file, or -1 on a failure.
int64_t readHeaderBytes(const OpenFile& file, uint8_t* out);

// Makes headerMappingEnabled() return `on` for the life of the object
// (tests); it decides for files opened meanwhile.
class HeaderMappingOverride {
 public:
  explicit HeaderMappingOverride(bool on);
  ~HeaderMappingOverride();
  HeaderMappingOverride(const HeaderMappingOverride&) = delete;
  HeaderMappingOverride& operator=(const HeaderMappingOverride&) = delete;

 private:
  int previous_;
};

}  // namespace kv
