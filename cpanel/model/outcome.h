// The result of one action of the applet's pages and of the command-line
// form, and the message that goes with it.
#pragma once

#include <string>
#include <utility>

namespace kvc {

// Done, Refused and Failed are also the command-line form's exit statuses
// (0, 1, 2).
enum class Outcome {
  Done = 0,     // carried out (or nothing was to be done)
  Refused = 1,  // the input was refused before anything was changed
  Failed = 2,   // the registry or the service manager could not do it
};

struct Result {
  Outcome outcome = Outcome::Done;
  // Empty for Done; otherwise a text for the user naming the field or the
  // failure (for a damaged registry file: its path and line).
  std::string message;

  bool ok() const { return outcome == Outcome::Done; }
  static Result done() { return Result{}; }
  static Result refused(std::string text) { return Result{Outcome::Refused, std::move(text)}; }
  static Result failed(std::string text) { return Result{Outcome::Failed, std::move(text)}; }
};

// The caption of every message box of the applet.
constexpr const char* kMessageCaption = "Korvane ODBC Server";
// The text of a failed registry write.
constexpr const char* kUpdateErrorText = "Update Error";

// A Failed result for a registry call that gave no None: "Update Error", or,
// when the registry file is damaged, the registry layer's message naming the
// line.
Result registryFailure(const char* what);

}  // namespace kvc
