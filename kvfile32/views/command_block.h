// The command block exchanged with the views runtime.
//
// 436 bytes of 32-bit little-endian fields, passed by address:
//   0  request code          4  object number (0: none)
//   8  address of the name (class path, method or property), 0 for a text command
//  12  result value record  32  number of arguments (0..20)
//  36  twenty argument value records
// A value record is 20 bytes: type (1 integer, 6 text; results also 2 and 3
// for integers and 4 for floating point), text length, 4 reserved bytes,
// and 8 value bytes: a 32-bit integer in the first four, a 64-bit floating
// point number, or the address of the text (little-endian, as wide as the
// host's addresses; the name field holds 32 bits, so names live in memory
// below 4 GiB, see runtime_binding.h).
//
// Texts that the library passes stay owned by the library and must outlive
// the call. A text result belongs to the runtime, which allocated it as
// global memory (platform/global_memory.h); takeResult copies it and frees
// the runtime's block, for failed calls too.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

enum : int32_t {
  kCommandBlockSize = 436,
  kValueRecordSize = 20,
  kMaxCommandArguments = 20,
  kResultOffset = 12,
  kArgumentCountOffset = 32,
  kArgumentsOffset = 36,
};

enum : int32_t {
  kRequestGetProperty = 1,
  kRequestCallMethod = 3,
  kRequestDropObject = 12,
  kRequestTextCommand = 1001,
  kRequestCreateObject = 1013,
};

enum : int32_t {
  kValueInteger = 1,
  kValueInteger2 = 2,
  kValueInteger3 = 3,
  kValueReal = 4,
  kValueText = 6,
};

// Results of a text longer than this are taken for garbage: no text.
constexpr size_t kMaxResultText = 16u * 1024u * 1024u;

struct CommandBlock {
  uint8_t bytes[kCommandBlockSize];
};

// Clears the block and sets request code, object number and name address
// (`name` must stay valid for the call; nullptr writes 0).
void startCommand(CommandBlock& block, int32_t request, int32_t object, const char* name);

// Appends an argument; false when the block already has twenty.
bool addIntegerArgument(CommandBlock& block, int32_t value);
bool addTextArgument(CommandBlock& block, const char* text, int32_t length);

// The result of a call, taken out of the block.
struct RuntimeResult {
  int32_t type = 0;
  int32_t integer = 0;  // types 1 to 3
  double real = 0;      // type 4
  bool hasText = false; // type 6 with a block
  std::string text;     // copied, at most the block's size and kMaxResultText
  bool isNumber() const { return type == kValueInteger || type == kValueInteger2 || type == kValueInteger3; }
};

// Reads the result record. A text result is copied (its length as the
// runtime gives it, cut to the size of the block it points at) and the
// block is freed, so the call's result must be taken exactly once.
RuntimeResult takeResult(CommandBlock& block);

}  // namespace kv
