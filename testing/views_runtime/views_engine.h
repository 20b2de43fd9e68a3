// A small in-memory views engine, the heart of the views runtime that the
// tests load in place of the product's.
//
// It is defined by a text file of lines:
//   version N | version real X   the objects' Version property (default 1)
//   block N                       records per ReadBlock$ at most (default 100)
//   view NAME                     starts a view that Open accepts
//   dict TEXT                     the view's next dictionary entry (1, 2, ...)
//   row TEXT                      the view's next record; fields split at '|'
// Blank lines and lines starting with '#' are skipped.
//
// Every command it receives is recorded as one line (see KvnTestLog), and
// the tests can make single methods misbehave (KvnTestFault).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct EngineArgument {
  bool isText = false;
  int32_t integer = 0;
  std::string text;
};

// What one command answers: the call's result (1 success), and the result
// value: none, an integer, a real or a text (with the length the block is
// to claim, which a fault may make wrong).
struct EngineReply {
  int32_t status = 1;
  enum Kind { None, Integer, Real, Text } kind = None;
  int32_t integer = 0;
  double real = 0;
  std::string text;
  int64_t claimedLength = -1;  // -1: the text's own length
};

// Replaces the engine's state with the definition in the file `path`;
// false when it cannot be read. Clears the log, the objects and the faults.
bool loadEngine(const std::string& path);

// Carries out one command (request code, object, name or null, arguments).
EngineReply runCommand(int32_t request, int32_t object, const char* name, const std::vector<EngineArgument>& args);

// The log, one line per command: the request code, " #object" when one is
// named, " name" when one is given, then " i:N" or " t:TEXT" per argument.
std::string engineLog();

// Makes method (or class path) `name` misbehave: "fail" (answers 0, with a
// text result that must still be freed), "notext" (an integer result),
// "empty" (a text of no bytes), "lie" (a text claiming a million bytes more
// than it has), "badcount" (a ReadBlock$ whose count promises more records
// than it holds), "badlength" (a ReadBlock$ record whose length runs past
// the block), "zero" (the integer 0). An empty kind removes the fault.
void setEngineFault(const std::string& name, const std::string& kind);

}  // namespace kvtest
