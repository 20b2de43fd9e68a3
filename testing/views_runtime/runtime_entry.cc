// The entry points of the tests' views runtime: the three that the library
// binds, and four more through which a test defines the engine, reads the
// commands it received, makes methods misbehave and counts the
// initialisations. The test reaches the
// latter by loading the same library file, which gives it the very module
// the library bound.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "platform/global_memory.h"
#include "testing/views_runtime/views_engine.h"

namespace {

// Backs the pointer that KvnTestLog returns, which the next call to it invalidates.
std::string g_logCopy;
std::atomic<int32_t> g_initialized{0};

}  // namespace

extern "C" void KvnInitializeViews() { ++g_initialized; }

// The block holds the request at byte 0, the object at 4, the name's address at 8, the 20-byte
// result at 12, the argument count at 32 and 20-byte arguments from 36. Before the first
// initialisation each command returns 0 and leaves the result untouched.
extern "C" int32_t KvnCommand(void* commandBlock) {
  uint8_t* block = static_cast<uint8_t*>(commandBlock);
  if (block == nullptr || g_initialized == 0) return 0;
  const int32_t request = static_cast<int32_t>(kv::getLE32(block));
  const int32_t object = static_cast<int32_t>(kv::getLE32(block + 4));
  // The name's address has only four bytes here, while argument and result texts have eight.
  const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(kv::getLE32(block + 8)));
  const uint32_t count = kv::getLE32(block + 32);
  if (count > 20) return 0;
  std::vector<kvtest::EngineArgument> args;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = block + 36 + 20 * i;
    kvtest::EngineArgument a;
    const uint32_t type = kv::getLE32(record);
    if (type == 6) {
      a.isText = true;
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(kv::getLE64(record + 12)));
      // The length comes from the record, not from a terminator, so the text may hold zero bytes.
      if (text != nullptr) a.text.assign(text, kv::getLE32(record + 4));
    } else {
      a.integer = static_cast<int32_t>(kv::getLE32(record + 12));
    }
    args.push_back(a);
  }
  const kvtest::EngineReply reply = kvtest::runCommand(request, object, name, args);
  uint8_t* result = block + 12;
  // Type 0 stays in place when the reply carries no value.
  std::memset(result, 0, 20);
  switch (reply.kind) {
    case kvtest::EngineReply::Integer:
      kv::putLE32(result, 1);
      kv::putLE32(result + 12, static_cast<uint32_t>(reply.integer));
      break;
    case kvtest::EngineReply::Real: {
      uint64_t bits = 0;
      std::memcpy(&bits, &reply.real, sizeof bits);
      kv::putLE32(result, 4);
      kv::putLE64(result + 12, bits);
      break;
    }
    case kvtest::EngineReply::Text: {
      // Ownership leaves this function with the address in the result; nothing here frees the
      // text.
      void* text = kvp::allocateGlobalText(reply.text.size());
      if (text == nullptr) return 0;
      if (!reply.text.empty()) std::memcpy(text, reply.text.data(), reply.text.size());
      // A negative claimedLength means the real size. Otherwise the block states the claimed one:
      // "refused" under the "lie" fault occupies 7 bytes but is announced as 1000007.
      const int64_t claimed = reply.claimedLength >= 0 ? reply.claimedLength : static_cast<int64_t>(reply.text.size());
      kv::putLE32(result, 6);
      kv::putLE32(result + 4, static_cast<uint32_t>(claimed));
      kv::putLE64(result + 12, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)));
      break;
    }
    case kvtest::EngineReply::None:
      break;
  }
  // A refusal still carries its text in the result; only this status of 0 marks it.
  return reply.status;
}

extern "C" int32_t KvnTestLoad(const char* definitionPath) {
  // Loading also clears the log, the objects and the faults, so KvnTestFault has to follow it.
  return definitionPath != nullptr && kvtest::loadEngine(definitionPath) ? 1 : 0;
}

extern "C" const char* KvnTestLog() {
  g_logCopy = kvtest::engineLog();
  return g_logCopy.c_str();
}

extern "C" void KvnTestFault(const char* name, const char* kind) {
  kvtest::setEngineFault(name != nullptr ? name : "", kind != nullptr ? kind : "");
}

extern "C" int32_t KvnTestInitializations() { return g_initialized.load(); }
