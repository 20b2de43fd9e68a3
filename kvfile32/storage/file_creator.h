// Creation of new, empty keyed and indexed files.
//
// The creator writes a file that the open path reads back as it was
// described: the 256-byte header (change counter 0, empty key trees), the
// descriptor extension at offset 256 when the keys need more than 32
// descriptor entries, for files with data blocks the first block map at
// 512, and the dictionary blocks when there are dictionary entries (or
// protection, which lives in the dictionary entry "EXT"). A file without
// data blocks and without a dictionary is only its 512-byte head.
//
// These functions are used outside operations on open files (by tools and
// tests); they report failures as values and raise nothing. The file is
// created exclusively: an existing file is never touched. A file that could
// not be written completely is removed again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfile32/storage/file_layout.h"

namespace kv {

// Creates the keyed file `path` (the library's path form) from `layout`.
// A layout that checkLayout refuses writes nothing and returns its result.
// Errors of the file itself: 1 when the file cannot be created (it exists,
// or the folder is missing or not writable), 19 when writing fails.
LayoutResult createKeyedFile(const std::string& path, const FileLayout& layout);

// Creates the indexed file `path`: records of `recordLength` bytes (1 to
// 65535), at most `maxRecords` of them (0 = no limit; the last record must
// end below 2 GiB, where the file's locks are). Errors: 13 for the record
// length, 7 for maxRecords, and the file errors of createKeyedFile.
LayoutResult createIndexedFile(const std::string& path, int32_t recordLength, uint32_t maxRecords);

// The bytes of a new keyed file, as createKeyedFile writes them from offset
// 0 (the head, then every block). `layout` must have passed checkLayout;
// `protectionInput` are the four header bytes 232..235 of a protected file.
// Returns 7 when the dictionary needs more blocks than the first block map
// group (or the file's first 2 GiB) can hold.
LayoutResult buildKeyedFile(const FileLayout& layout, const uint8_t protectionInput[4],
                            std::vector<uint8_t>& image);

// The dictionary entry data of a layout, in chain order: the layout's
// entries, then, for a protected file, a "EXT" entry with fields 1..4 (name,
// an empty field, mode and scrambled password, check value). Lookups of
// named entries start at the second entry of the chain, so a protected file
// without entries of its own gets an empty-named first entry in front of
// "EXT". `header` is the file's header as it will be written (bytes
// 232..235 final). False when protection fields cannot be made.
bool dictionaryEntryData(const FileLayout& layout, const uint8_t* header,
                         std::vector<std::vector<uint8_t>>& entries);

}  // namespace kv
