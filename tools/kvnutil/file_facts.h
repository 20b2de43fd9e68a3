// What an existing data file says about itself: its head, keys, dictionary
// and protection, read directly from the file (no open through the library,
// no locks, no password needed), and the layout that would create a file
// like it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfile32/storage/dictionary_chain.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "tools/kvnutil/layout_json.h"

namespace kvnutil {

struct FileFacts {
  std::string path;        // the library's form of the name
  int64_t fileLength = 0;  // bytes of the keyed (or indexed) file itself
  bool indexed = false;
  kv::IndexedHeader indexedHeader;  // indexed files
  // Keyed files:
  uint8_t head[kv::kFileHeadSize] = {};
  kv::KeyedHeader header;
  kv::KeyDescriptions keys;
  std::vector<kv::StoredDictionaryEntry> dictionary;
  int32_t dictionaryError = 0;  // the error that broke off the chain, 0 = whole
  // Protection, from the "EXT" entry the library consults (the first one
  // after the chain's first entry).
  bool protectedFile = false;
  uint8_t protectionMode = 0;
  int32_t protectionEntry = -1;  // index of that entry in `dictionary`
  // The stored password in plain form. Only for making a file like this one
  // (copy, rebuild); never printed.
  std::string password;
};

// Reads the facts of `path` (the library's form). Returns 0, or the error
// number with `message`: 33 no such file, 1 cannot be opened, 5 not a keyed
// or indexed file, 12 invalid key descriptors. A dictionary that cannot be
// walked to its end is kept as far as it goes with dictionaryError set.
int32_t readFileFacts(const std::string& path, FileFacts& facts, std::string& message);

// The fields of a dictionary entry (each a length byte and that many bytes;
// a length running past the entry's end takes what is there).
std::vector<std::string> dictionaryFields(const std::vector<uint8_t>& data);

// The layout of a file like this one: same organisation, sizes, flags, keys,
// dictionary and protection (with the recovered password). The protection
// entry, and the empty-named entry the creator puts in front of it, are not
// dictionary entries of the layout: the creator writes them again.
ToolLayout layoutOfFile(const FileFacts& facts);

// The segment size limit, in megabytes, that makes a new file split into
// segment files about where this one did; 0 when this one has none (the
// library's default limit then applies).
int32_t segmentMegabytesOf(const FileFacts& facts);

// The plain names of the three kinds of keyed file and of indexed files.
std::string organisationName(const FileFacts& facts);

}  // namespace kvnutil
