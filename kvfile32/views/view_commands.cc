/*
 * Builds the runtime's command texts and wraps each request in a block of its own on the stack.
 * The request functions share one path: startCommand, the arguments if there are any, then call,
 * which sends the block and takes its result under the views lock. The blocks hold addresses of
 * names and texts, not copies, so these must stay in place until call returns.
 */
#include "kvfile32/views/view_commands.h"

#include <memory>

#include "kvfile32/views/views_lock.h"

namespace kv {
namespace {

// Takes the views lock unless this thread holds it already.
class CallLock {
 public:
  // An empty guard_ means that a caller further up holds the lock, which then stays held when this
  // object is destroyed.
  CallLock() {
    if (!holdsViewsLock()) guard_.reset(new ViewsLockGuard());
  }

 private:
  std::unique_ptr<ViewsLockGuard> guard_;
};

bool call(CommandBlock& block, RuntimeResult& result) {
  CallLock lock;
  const bool ok = sendToRuntime(block);
  // Taken even when the send failed, because a failed call can leave a text to free. If nothing
  // was sent, the record is still zero from startCommand and the result has type 0.
  result = takeResult(block);
  return ok;
}

}  // namespace

std::string viewSearchList(const std::string& workDir, const std::string& prefix) {
  return workDir.empty() ? prefix : workDir + "," + prefix;
}

std::string prefixCommand(const std::string& searchList) {
  std::string command = "prefix \"\"\"";
  // Holds the last character of the input, not of the output. In "A,,B" the second comma follows a
  // comma, so it gets a backslash of its own: A\"" ""\"" ""B\. An empty list starts from 0 and
  // still gets the closing backslash.
  char previous = 0;
  for (char c : searchList) {
    if (c == ',') {
      if (previous != '\\') command += '\\';
      command += "\"\" \"\"";
    } else {
      command += c;
    }
    previous = c;
  }
  if (previous != '\\') command += '\\';
  command += "\"\"\"";
  return command;
}

std::string userCommand(const std::string& assignment) {
  size_t split = assignment.find('/');
  if (split == std::string::npos) split = assignment.find('\\');
  const std::string first = assignment.substr(0, split);
  // Only the first separator splits: "A/B/C" gives "A" and "B/C".
  const std::string second = split == std::string::npos ? std::string() : assignment.substr(split + 1);
  return "%c$=\"" + first + "\";%u$=\"" + second + "\"";
}

bool fitsCommandText(const std::string& text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would compare
    // below 0x20 and accented letters would be refused.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

void sendTextCommand(const std::string& command) {
  CommandBlock block;
  startCommand(block, kRequestTextCommand, 0, nullptr);
  addTextArgument(block, command.c_str(), static_cast<int32_t>(command.size()));
  RuntimeResult ignored;
  call(block, ignored);
}

bool createViewObject(int32_t& object) {
  CommandBlock block;
  startCommand(block, kRequestCreateObject, 0, runtimeName(RuntimeName::ViewClass));
  RuntimeResult result;
  // `object` is written only on success, so on failure the caller's value stays as it was.
  if (!call(block, result) || !result.isNumber() || result.integer == 0) return false;
  object = result.integer;
  return true;
}

bool getViewProperty(int32_t object, RuntimeName property, RuntimeResult& result) {
  CommandBlock block;
  startCommand(block, kRequestGetProperty, object, runtimeName(property));
  return call(block, result);
}

bool callViewMethod(int32_t object, RuntimeName method, const std::vector<RuntimeArgument>& arguments,
                    RuntimeResult& result) {
  CommandBlock block;
  startCommand(block, kRequestCallMethod, object, runtimeName(method));
  for (const RuntimeArgument& a : arguments) {
    if (a.isText) {
      addTextArgument(block, a.text.c_str(), static_cast<int32_t>(a.text.size()));
    } else {
      addIntegerArgument(block, a.integer);
    }
  }
  return call(block, result);
}

void dropViewObject(int32_t object) {
  CommandBlock block;
  startCommand(block, kRequestDropObject, object, nullptr);
  RuntimeResult ignored;
  call(block, ignored);
}

}  // namespace kv
