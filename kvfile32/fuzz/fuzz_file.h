// Support for the fuzz targets: one scratch file per fuzzing process, in a
// folder of its own, rewritten with each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvfuzz {

// The scratch folder lives as long as the process and goes with it when
// the fuzzer ends normally.
inline kvtest::TempDir& scratch() {
  static kvtest::TempDir dir;
  return dir;
}

// Replaces the file `name` of the scratch folder by `size` bytes of `data`
// and returns its name in the library's form.
inline std::string writeScratch(const std::string& name, const uint8_t* data, size_t size) {
  const std::string host = scratch().hostFile(name);
  kvp::removeFile(host);
  kvp::OpenResult opened = kvp::createFileExclusive(host, kvp::Share::DenyNone);
  if (opened.fd != 0) {
    if (size > 0) kvp::writeAt(opened.fd, 0, data, static_cast<uint32_t>(size));
    kvp::closeFile(opened.fd);
  }
  return scratch().file(name);
}

}  // namespace kvfuzz
