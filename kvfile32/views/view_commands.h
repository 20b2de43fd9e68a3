// The commands the library sends to the views runtime.
//
// Text commands (request 1001) set the runtime's search list and parameters;
// their result is not checked. Objects are created (1013), asked for
// properties (1), called (3) and dropped (12). Every call takes the views
// lock for its own duration unless the caller already holds it (the views
// open holds it over its whole sequence, so that no other thread's commands
// come between its parameters and its object).
//
// The command texts are built in strings of their own length: no length of
// the working folder, prefix, names or values can overrun anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfile32/views/command_block.h"
#include "kvfile32/views/runtime_binding.h"

namespace kv {

// The search list of an environment: the working folder and "," when it is
// not empty, then the prefix.
std::string viewSearchList(const std::string& workDir, const std::string& prefix);

// The prefix command for a search list: "prefix", a blank, three quotation
// marks, the list with every "," turned into a backslash (unless one
// precedes it) and `"" ""`, and at the end a backslash (unless one precedes
// it) and three quotation marks.
std::string prefixCommand(const std::string& searchList);

// The command that assigns the company and the user from the text after a
// view name's second "@": split at the first "/" (or, without one, the first
// backslash), `%c$="first";%u$="second"`, the second empty without a
// separator.
std::string userCommand(const std::string& assignment);

// Whether a text may go inside a quoted value of a text command: no
// quotation mark and no control character, so that it cannot end the
// value or start another command.
bool fitsCommandText(const std::string& text);

struct RuntimeArgument {
  bool isText;
  int32_t integer;
  std::string text;
  static RuntimeArgument number(int32_t v) { return {false, v, std::string()}; }
  static RuntimeArgument textValue(std::string v) { return {true, 0, std::move(v)}; }
};

// Sends one text command; the result is dropped.
void sendTextCommand(const std::string& command);

// Creates a view object; true with its number when the runtime answered
// with an integer other than 0.
bool createViewObject(int32_t& object);

// Gets a property or calls a method of an object. True when the runtime
// answered 1; the result is taken (and a text result freed) either way.
bool getViewProperty(int32_t object, RuntimeName property, RuntimeResult& result);
bool callViewMethod(int32_t object, RuntimeName method, const std::vector<RuntimeArgument>& arguments,
                    RuntimeResult& result);

// Drops an object; the result is not used.
void dropViewObject(int32_t object);

}  // namespace kv
