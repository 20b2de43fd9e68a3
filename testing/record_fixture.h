// Test files with records and key trees, laid out block by block.
//
// A RecordFixture creates a keyed file from a FileLayout (file_creator.h)
// and then writes what the library's writer would have written, directly:
// records in data blocks (slot words, free count, continuation pieces,
// compressed pieces), in direct record slots (files without data blocks) or
// nowhere (files without record data); the block maps' entries; for every
// key a balanced tree of key blocks with end entries, of a shape the test
// chooses; segment files; and the header fields that describe them
// (keyRoot, endAddress, recordCount, duplicateCounter, lastSegment). Stored
// keys are built by the library's own key building, so that a tree holds
// exactly the keys that the readers and writers build from the records.
//
// The fixture writes through descriptors of its own (shared, deny none), as
// another program on the same file would; the library opens the file by its
// name as usual. Raw access (blocks, bytes, the header) lets a test damage a
// file or change it behind the library's back.
//
// Test support only: failures are reported with gtest's ADD_FAILURE and the
// fixture is then unusable (ok() false). Files with enciphered blocks
// (protection modes 2 and 3) are not supported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvfile32/storage/file_layout.h"
#include "open_file.h"
#include "platform/file.h"

namespace kvtest {

// One record as a test describes it.
struct FixtureRecord {
  std::vector<uint8_t> key;   // the key area's value: byte 0 of the record says its length
  std::vector<uint8_t> data;  // the data part, uncompressed
  // Data-block files: the data is split over this many pieces, as evenly as
  // it goes (each piece at most maxRecordLength bytes).
  int32_t pieces = 1;
  // Compressed files: the stored bytes of each piece (a token stream or the
  // 0xF1 form), used in place of what compression makes of `data`. Its size
  // decides the number of pieces when given. Keys are still built from
  // `data`.
  std::vector<std::vector<uint8_t>> storedPieces;
};

// Where a record went.
struct FixturePlacement {
  int32_t address = 0;          // the record address (0 in a file without record data)
  std::vector<int32_t> pieces;  // the address of every piece, the first one included
};

// The shape of the key trees that finish() builds.
struct TreeShape {
  int32_t leafEntries = 0;   // entries per leaf block, end entry included; 0 = as many as fit
  int32_t innerEntries = 0;  // entries per inner block; 0 = as many as fit; at least 2
};

// An entry of a key block as writeKeyBlock takes it.
struct FixtureEntry {
  int32_t pointer;           // above 0 a lower key block; 0 or below a leaf entry (-record address)
  std::vector<uint8_t> key;  // the stored key: length byte and keyLen bytes
};

class RecordFixture {
 public:
  // Creates the keyed file `path` (the library's path form).
  RecordFixture(const std::string& path, const kv::FileLayout& layout);
  ~RecordFixture();
  RecordFixture(const RecordFixture&) = delete;
  RecordFixture& operator=(const RecordFixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // The file as the library describes it (key tables, sizes, flags), for
  // reading; its position and buffers mean nothing.
  const ::OpenFile& tables() const { return file_; }
  int32_t blockSize() const { return file_.blockSize; }
  int32_t keyLength() const { return file_.keyLength; }
  int32_t recordBufSize() const { return file_.recordBufSize; }
  int32_t keyLen(int32_t key) const { return file_.keyLen[key]; }
  int32_t keySize(int32_t key) const { return file_.keyLen[key] + 1; }
  bool dataBlocks() const { return file_.segUnit > 0; }

  // --- Records, placed as they are added --------------------------------

  // Data-block files: at most `count` pieces per data block (0 = as many as
  // fit, the default).
  void setPiecesPerBlock(int32_t count) { piecesPerBlock_ = count; }
  // Data-block files: the next piece starts a new data block.
  void startDataBlock() { current_ = 0; }
  // Data-block files: creates the next segment file; every block from now
  // on (data and key blocks) goes there. Returns its number.
  int32_t startSegment();

  FixturePlacement addRecord(const FixtureRecord& record);
  // addRecord for a key and a data text.
  FixturePlacement addRecord(const std::string& key, const std::string& data);

  // Writes the data blocks and block maps, builds the tree of every key
  // from the records added, and writes the header. Call once.
  void finish(const TreeShape& shape = TreeShape());

  // --- After finish -------------------------------------------------------

  size_t recordCount() const { return records_.size(); }
  const FixturePlacement& placement(size_t record) const { return records_[record].placement; }
  // The record's stored key of key `key` as the tree holds it.
  const std::vector<uint8_t>& storedKey(int32_t key, size_t record) const { return records_[record].keys[key]; }
  // The records in the order of key `key` (indexes in the order added;
  // records with a null alternate key are not in its tree).
  const std::vector<size_t>& order(int32_t key) const { return trees_[key].order; }
  int32_t root(int32_t key) const { return trees_[key].root; }
  int32_t depth(int32_t key) const { return trees_[key].depth; }
  // The key's leaf blocks, in key order.
  const std::vector<int32_t>& leaves(int32_t key) const { return trees_[key].leaves; }

  // --- Raw access ---------------------------------------------------------

  // A new zero block (type 0, own address set) appended at the end of the
  // current segment and written at once; returns its address. endAddress
  // in the header copy follows; writeHeader() stores it.
  int32_t appendBlock();
  std::vector<uint8_t> readBlock(int32_t address);
  void writeBlock(int32_t address, const std::vector<uint8_t>& bytes);
  // Overwrites bytes of the block at `address` from block offset `offset`.
  void patchBlock(int32_t address, int32_t offset, const std::vector<uint8_t>& bytes);
  // Overwrites bytes of the keyed file (segment 0) at a file offset.
  void patchFile(int64_t offset, const std::vector<uint8_t>& bytes);
  void writeKeyBlock(int32_t address, int32_t key, const std::vector<FixtureEntry>& entries, int32_t count = -1);
  // A stored key of key `key`: length byte (the number of bytes when -1),
  // then `bytes`, zero-padded to keyLen.
  std::vector<uint8_t> storedValue(int32_t key, const std::vector<uint8_t>& bytes, int32_t length = -1) const;
  std::vector<uint8_t> endKey(int32_t key) const;

  // The fixture's copy of the 256 header bytes, and writing it to the file
  // as it stands (the change counter is not advanced).
  uint8_t* header() { return head_; }
  void writeHeader();
  // Advances the change counter on disk, as another process's header
  // write does; the header copy follows.
  void advanceChangeCounter();

  // Closes the fixture's descriptors (for tests that need the file alone).
  void close();

 private:
  struct DataBlock {
    int32_t address = 0;
    int32_t slots = 0;     // n
    int32_t free = 0;      // F
    int32_t pieces = 0;
    std::vector<uint8_t> bytes;
  };
  struct Segment {
    kvp::FileDesc fd = 0;
    int64_t nextIndex = 0;       // data-block files: index of the next block to append
    std::vector<uint8_t> map;    // data-block files: the segment's first block map
  };
  struct Stored {
    FixtureRecord record;
    FixturePlacement placement;
    std::vector<std::vector<uint8_t>> keys;  // per key number
  };
  struct Tree {
    int32_t root = 0;
    int32_t depth = 0;
    std::vector<int32_t> leaves;
    std::vector<size_t> order;
  };
  struct Slot {
    int32_t address;
    int32_t offset;  // area offset of the piece in its block
    DataBlock* block;
  };

  void fail(const std::string& what);
  bool loadTables();
  int32_t encode(int32_t segment, int64_t index) const;
  bool locate(int32_t address, int32_t& segment, int64_t& offset) const;
  void setMapEntry(int32_t address, uint8_t type);
  Slot placePiece(int32_t size);
  std::vector<uint8_t> recordImage(const FixtureRecord& record) const;
  void buildKeys(Stored& stored);
  void buildTree(int32_t key, const TreeShape& shape);
  bool writeAt(int32_t segment, int64_t offset, const uint8_t* bytes, size_t length);

  std::string path_;
  kv::FileLayout layout_;
  bool ok_ = false;
  bool finished_ = false;
  ::OpenFile file_{};
  std::vector<uint8_t> area_;
  uint8_t head_[512] = {};
  std::vector<Segment> segments_;
  int32_t segment_ = 0;        // the segment blocks are appended to
  int64_t directEnd_ = 0;      // files without data blocks: the file's end
  std::map<int32_t, DataBlock> blocks_;
  DataBlock* current_ = nullptr;
  int32_t piecesPerBlock_ = 0;
  uint32_t counter_ = 0;       // duplicate counter of key 0
  std::vector<Stored> records_;
  std::vector<Tree> trees_;
};

// Creates the indexed file `path` with `records` (each cut or zero-padded
// to `recordLength` bytes) and its record count in the header. False (with
// a gtest failure) when it cannot be written.
bool createIndexedFixture(const std::string& path, int32_t recordLength,
                          const std::vector<std::vector<uint8_t>>& records);

// The bytes of a text, without its terminator.
std::vector<uint8_t> bytesOf(const std::string& text);

}  // namespace kvtest
