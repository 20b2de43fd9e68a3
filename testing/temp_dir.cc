/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it when the
 * object dies. Only the host form is stored; the library's form is converted from it on request.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/path.h"
#include "platform/process.h"

namespace kvtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("kvtest-" + std::to_string(kvp::currentProcessId()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    // False without an error means the folder already exists, so the loop tries the next number.
    if (fs::create_directory(candidate, ec)) {
      host_ = candidate.string();
      return;
    }
    if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("create temp dir", candidate, ec);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports failure without throwing from the destructor.
  fs::remove_all(host_, ec);
}

std::string TempDir::hostFile(const std::string& name) const { return (fs::path(host_) / name).string(); }

std::string TempDir::path() const { return kvp::fromHostPath(host_); }

std::string TempDir::file(const std::string& name) const { return kvp::fromHostPath(hostFile(name)); }

std::string helperProgram(const std::string& base) {
  return (fs::path(kvp::executableDirectory()) / kvp::programFileName(base)).string();
}

}  // namespace kvtest
