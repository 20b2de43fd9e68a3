// Request opcodes: the first byte of every request body.
#pragma once

#include <cstdint>

namespace kvs {
// In a namespace of their own as well, so that the client library names the
// same opcodes (kvc::REQ_OPEN) without a second list.
inline namespace opcodes {

enum Opcode : uint8_t {
  REQ_OPEN = 1,
  REQ_CLOSE = 2,
  REQ_DICT = 3,
  REQ_SEEK = 5,
  REQ_WRITE = 6,
  REQ_REMOVE = 7,
  REQ_FILE_INFO = 8,
  REQ_SERVER_ERRNO = 9,
  REQ_GET_ERRNO = 10,
  REQ_GET_POS = 12,
  REQ_SET_POS = 13,
  REQ_INSERT = 14,
  REQ_UPDATE = 15,
  REQ_CHECK_LOCK = 16,
  REQ_DIRTY = 17,
  REQ_BURST = 18,
  REQ_PUT_RESTRICT_INFO = 21,
  REQ_SIGN_ON = 23,
  REQ_PROFILE_STRING = 24,
  REQ_FIND_FIRST = 25,
  REQ_FIND_NEXT = 26,
  REQ_FIND_CLOSE = 27,
  REQ_STAT = 28,
  REQ_GET_KEY = 30,
  REQ_SET_PREFIX = 31,
  REQ_SET_WDIR = 32,
  REQ_RESTRICTED_READ = 33,
  REQ_OPEN_EX = 34,
  REQ_EXT_WRITE = 35,
  REQ_SET_ENV_MODE = 37,
  REQ_ALLOC_ENV = 38,
  REQ_FREE_ENV = 39,
  REQ_OPEN_EXT = 40,
  REQ_READ_FIRST = 42,
};

}  // namespace opcodes

// The opcode a request is counted as when it arrives before the first
// REQ_ALLOC_ENV: unknown, so it is refused as such.
constexpr int32_t kRefusedOpcode = 99;

// The short reply to an unknown or refused opcode.
constexpr int32_t kUnknownOpcodeReply = 3;

}  // namespace kvs
