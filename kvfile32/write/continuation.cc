// Continuation pieces: the data of a record beyond maxRecordLength.
//
// A record's pieces form a chain. The first piece is the record itself; its
// length word has bit 15 set and the address of the next piece follows its
// data. Every further piece is a record image whose key area repeats the
// record's, with bit 7 of byte 0 set, holding up to maxRecordLength further
// data bytes. Pieces carry no key entries and are not counted.
//
// The chain is written from its last piece to its first, so that each
// piece can name its successor once that is stored (a rewritten piece may
// move). The walk down the existing chain is remembered in a list of the
// pieces met, one entry for each piece the data needs, rather than in
// nested calls: a record of many pieces must not need a deep stack.
#include <cstring>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/write/record_store.h"
#include "kvfile32/write/record_write.h"

namespace kv {

namespace {

// One piece of the chain as the data needs it.
struct PieceStep {
  int32_t existing;  // the piece there now, 0 for a new one
  int32_t at;        // data offset within the piece where this piece's bytes go
  int32_t count;     // bytes of the source it takes
  int32_t from;      // their offset in the source
};

int32_t pieceDataLength(const OpenFile& file) {
  return getBE16(file.recordBuf + kRecordKeyArea + file.keyLength) & kPieceLengthMask;
}

void setPieceDataLength(OpenFile& file, int32_t length) {
  putBE16(file.recordBuf + kRecordKeyArea + file.keyLength, static_cast<uint16_t>(length));
}

// Fetches an existing piece into recordBuf, unlocked (the record's own lock
// covers its chain), and checks that it is a piece.
void fetchPiece(OpenFile& file, int32_t address) {
  if (address <= 0) raise(kErrBadAddress);
  requireRecord(file, unlockedAddress(address));
  if ((file.recordBuf[0] & kContinuationPiece) == 0) raise(kErrRecordLength);
}

// The ascent: stores the pieces from the last to the first; `after` is
// the address the next piece up names (the first piece's address at the
// end). Uses recordBuf.
void writePieces(OpenFile& file, const std::vector<PieceStep>& steps, const uint8_t* source, bool exact,
                 int32_t& after) {
  for (size_t i = steps.size(); i-- > 0;) {
    const PieceStep& step = steps[i];
    bool changed = false;
    if (step.existing != 0) {
      fetchPiece(file, step.existing);
    } else {
      std::memset(file.recordBuf, 0, static_cast<size_t>(file.recordBufSize));
      std::memcpy(file.recordBuf, file.recordBuf2, static_cast<size_t>(kRecordKeyArea + file.keyLength));
      setPieceDataLength(file, 0);
      changed = true;
    }
    if (file.nextPiece != after) {
      file.nextPiece = after;
      changed = true;
    }
    file.recordBuf[0] |= kContinuationPiece;

    const int32_t end = step.at + step.count;
    const int32_t held = pieceDataLength(file);
    uint8_t* data = file.recordBuf + kRecordOverhead + file.keyLength;
    if (held < end) {
      std::memset(data + held, 0, static_cast<size_t>(end - held));
      changed = true;
    }
    if (exact ? held != end : held < end) {
      setPieceDataLength(file, end);
      changed = true;
    }
    if (step.count > 0) {
      std::memcpy(data + step.at, source + step.from, static_cast<size_t>(step.count));
      changed = true;
    }
    if (!changed) {
      after = step.existing;
      continue;
    }
    // A piece's lock would never outlive the call: the record's own lock
    // is the one a write keeps.
    after = step.existing == 0 ? storeNewRecord(file, file.recordBuf, false, NewRecordLock::Skip)
                               : rewriteRecord(file, step.existing, file.recordBuf, NewRecordLock::Skip);
  }
}

}  // namespace

void writeContinuation(OpenFile& file, const uint8_t* source, int32_t length, int32_t offset, bool exact) {
  const int32_t maximum = file.maxRecordLength;
  // Every piece takes at least one byte unless the offset still lies ahead;
  // without a data part nothing could ever be taken.
  if (maximum <= 0) raise(kErrRecordSize);

  // Pieces are built in recordBuf: from here on it holds no fetched record,
  // also when no existing piece is fetched at all, and a caller that needs
  // the record it held must fetch it again.
  file.currentAddress = 0;

  // Down the chain: which piece holds which bytes.
  std::vector<PieceStep> steps;
  int32_t existing = file.nextPiece;
  file.nextPiece = 0;
  int32_t remaining = length;
  int32_t from = 0;
  int32_t after = 0;
  for (;;) {
    const int32_t at = offset < maximum ? offset : maximum;
    int32_t count = maximum - at;
    if (count > remaining) count = remaining;
    after = 0;
    if (existing != 0) {
      fetchPiece(file, existing);
      after = file.nextPiece;
    }
    steps.push_back(PieceStep{existing, at, count, from});
    if (count >= remaining) break;
    remaining -= count;
    from += count;
    offset -= at;
    existing = after;
  }

  // Pieces beyond the last one needed: a whole write ends the chain there.
  if (exact && after != 0) {
    freePieceChain(file, after);
    after = 0;
  }

  // Up the chain: each piece is written naming the one after it. When the
  // chain is all new (the record had none) and storing a piece fails (a
  // full file), the pieces already stored belong to nothing: they go back.
  bool allNew = true;
  for (const PieceStep& step : steps) allNew = allNew && step.existing == 0;
  try {
    writePieces(file, steps, source, exact, after);
  } catch (...) {
    if (allNew) discardPieces(file, after);
    throw;
  }
  file.nextPiece = after;
}

}  // namespace kv