// The block cipher of protected keyed files.
//
// A protected file whose protection mode asks for it stores the content of
// its key blocks (type 254) and data blocks (type 128) enciphered: bytes 5 to
// the end of the block; the type byte and the own-address field stay plain.
// The transformation of every block starts again from the state stored in
// the file's OpenFile, so blocks can be read and written in any order. The
// cache holds blocks deciphered: it enciphers a block only for the write and
// deciphers it again at once.
//
// The cipher state lives in the OpenFile (cipherState, cipherStart,
// cipherTable, cipherInverse, cipherKeyByte). A start index of -1 (empty key
// text) or 0 (one key in eight) leaves the blocks of the file plain.
//
// Only the thread that works on the file (the holder of its operationLock, or
// the opener before the file is published) may call keySchedule or
// freeCipher; encipher and decipher only read the state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvfile32/storage/library_constants.h"
#include "open_file.h"

namespace kv {

// Offset of the first enciphered byte of a key or data block.
constexpr size_t kCipherFirstByte = 5;

// Derives the file's cipher state from the key text (`len` bytes at `key`;
// `key` may be null when `len` is 0), with the library's constants. An empty
// key sets cipherStart to -1 and releases any tables. Otherwise the two
// 256-byte tables are allocated on first use (owned by the file, released by
// freeCipher) and filled. Raises error 8 when memory is exhausted; the tables
// allocated so far stay recorded in the file for freeCipher.
void keySchedule(OpenFile& file, const uint8_t* key, size_t len);

// The same with explicit constants.
void keySchedule(OpenFile& file, const uint8_t* key, size_t len, const LibraryConstants& constants);

// Releases the file's cipher tables and sets cipherStart to -1. Safe on a
// file that has none.
void freeCipher(OpenFile& file);

// Enciphers / deciphers `n` bytes in place from the stored state. They do
// nothing when the file has no tables (cipherStart -1); whether a block is to
// be transformed at all is blockIsEnciphered's decision.
void encipher(const OpenFile& file, uint8_t* p, size_t n);
void decipher(const OpenFile& file, uint8_t* p, size_t n);

// Whether blocks of `blockType` are stored enciphered in this file: start
// index above 0 and type 254 (key block) or 128 (data block).
bool blockIsEnciphered(const OpenFile& file, uint8_t blockType);

// Whole-block helpers for the cache: when blockIsEnciphered(file, block[0]),
// transform bytes 5 .. size-1 and return true; otherwise leave the block as
// it is and return false. A block of 5 bytes or fewer is left alone.
bool encipherBlock(const OpenFile& file, uint8_t* block, size_t size);
bool decipherBlock(const OpenFile& file, uint8_t* block, size_t size);

}  // namespace kv
