// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace kvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder in host form, and a file inside it in host form.
  const std::string& hostPath() const { return host_; }
  std::string hostFile(const std::string& name) const;
  // The same in the library's (Windows) form.
  std::string path() const;
  std::string file(const std::string& name) const;

 private:
  std::string host_;
};

// The host path of a helper program that sits beside the test programs.
std::string helperProgram(const std::string& base);

}  // namespace kvtest
