// Random sequences of inserts, replaces, partial writes and removals on
// every organisation of keyed files, checked against an in-memory model
// after each stretch: the records in the order of every key, their data,
// the record count, and the shape of every key tree. Also a file that grows
// into segment files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Besides records of one piece, records longer than maxRecordLength, which
// take continuation pieces.
const Organisation kModelOrganisations[] = {
    {"data_blocks_with_pieces", true, 60, false, 260},
    {"compressed_with_pieces", true, 60, true, 260},
    {"data_blocks", true, 200, false, 200},
    {"direct_records", false, 120, false, 120},
    {"keys_only", false, 0, false, 0},
};

// Leaves the position of `handle` in one of the ways a caller can before a
// write of the current record: seeks that find their key or not (on every
// key, with an empty key too), steps that reach either end, reads by an
// address that names a record, a stale one or none, positions saved and
// restored, KVK_GetKey, physical order, and writes and refusals that leave
// the position alone. Nothing is checked here: what the position names is
// asked afterwards (KVK_getpos) without moving it.
void leavePosition(int32_t handle, std::mt19937& rng, const std::vector<std::string>& keys, int32_t lastKey,
                   bool dataBlocks, bool duplicates, std::vector<int32_t>& saved) {
  std::vector<char> buffer(4096);
  auto anyKey = [&]() { return keys.empty() ? std::string("K1") : keys[rng() % keys.size()]; };
  const std::string key = anyKey();
  switch (rng() % 13) {
    case 0:
      KVK_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1);
      break;
    case 1: {  // between two keys, or beyond every key
      const std::string near = rng() % 4 == 0 ? std::string("Z") : key.substr(0, 1 + rng() % key.size()) + "~";
      KVK_seek(handle, near.data(), static_cast<int32_t>(near.size()), 1);
      break;
    }
    case 2:
      KVK_seek(handle, "", 0, 1);
      break;
    case 3: {
      const std::string value(1 + rng() % 3, static_cast<char>('a' + rng() % 5));
      KVK_seek(handle, value.data(), static_cast<int32_t>(value.size()), 1 + static_cast<int32_t>(rng() % (lastKey + 1)));
      break;
    }
    case 4:
    case 5: {  // one or more steps, to an end and beyond now and then
      const int32_t mode = rng() % 2 == 0 ? 2 : 3;
      for (uint32_t n = rng() % 6; n > 0; --n) KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), mode);
      break;
    }
    case 6:
      KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 1);
      break;
    case 7: {  // by an address saved earlier (it may have gone or moved), or none
      const int32_t address = !saved.empty() && rng() % 3 != 0 ? saved[rng() % saved.size()]
                                                                : 512 + static_cast<int32_t>(rng() % 40000);
      KVK_ExtReadDirect(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 0, 0, address);
      break;
    }
    case 8:
      if (!saved.empty()) KVK_setpos(handle, saved[rng() % saved.size()]);
      break;
    case 9:
      KVK_GetKey(handle, buffer.data(), static_cast<int32_t>(buffer.size()), static_cast<int32_t>(rng() % (lastKey + 1)));
      break;
    case 10:
      if (dataBlocks) {
        KVK_seek(handle, "", 0, -1000);
        for (uint32_t n = 1 + rng() % 4; n > 0; --n) KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 2);
      }
      break;
    case 11:  // a refused insert: the position stays where it was
      if (!keys.empty() && !duplicates) KVK_ExtWrite(handle, "x", 1, key.data(), static_cast<int32_t>(key.size()), 0x0001, 0);
      break;
    default:
      break;
  }
  const int32_t p = KVK_getpos(handle);
  if (p > 0) saved.push_back(p);
  if (saved.size() > 64) saved.erase(saved.begin());
}

// The record at `address` read through another handle (so that the first
// keeps its position): its key area and data, or false when there is none.
bool recordAt(int32_t handle, int32_t address, int32_t keyLength, ReadRecord& out) {
  if (address <= 0) return false;
  const int32_t total = KVK_ExtReadDirect(handle, nullptr, 0, 0, 0, address);
  if (total < keyLength) return false;
  std::vector<char> buffer(static_cast<size_t>(total) + 1);
  if (KVK_ExtReadDirect(handle, buffer.data(), total, 0, 0, address) != total) return false;
  out.key.assign(buffer.data(), static_cast<size_t>(keyLength));
  out.data.assign(buffer.data() + keyLength, static_cast<size_t>(total - keyLength));
  return true;
}

std::string keyValue(const std::string& area) { return area.substr(0, area.find('\0')); }

class WriteModel : public WriteTest, public ::testing::WithParamInterface<Organisation> {
 protected:
  void SetUp() override {
    const Organisation& o = GetParam();
    kv::FileLayout l = writeLayout(o.dataBlocks, 8, o.maxRecordLength);
    l.compressed = o.compressed;
    l.fillPercent = o.dataBlocks ? 20 : 0;
    if (o.maxRecordLength > 0) {
      l.separator = kv::SeparatorKind::Byte;
      l.separatorByte = ',';
      kv::KeyLayout k0;
      k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
      kv::KeyLayout k1;  // the first field, which may be missing (a null key)
      k1.segments.push_back(kv::SegmentLayout{1, 0, 3, false, kv::kSegNullKey, 0});
      kv::KeyLayout k2;  // descending and upper-cased, from the data's byte 1 on
      k2.segments.push_back(kv::SegmentLayout{0, 1, 5, true, kv::kSegUpperCase, 0});
      l.keys = {k0, k1, k2};
    }
    create(l);
  }

  std::string randomData(std::mt19937& rng) {
    const int32_t longest = GetParam().longestData;
    if (longest == 0) return "";
    std::uniform_int_distribution<int> length(0, longest);
    std::uniform_int_distribution<int> letter(0, 4);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string d;
    const int n = length(rng);
    // Mostly a short first field, sometimes none; then anything but ','.
    if (n >= 4 && letter(rng) != 0) {
      for (int i = 0; i < 3; ++i) d += static_cast<char>('a' + letter(rng));
      d += ',';
    }
    while (static_cast<int>(d.size()) < n) {
      char c = static_cast<char>(byte(rng));
      if (c == ',') c = '.';
      // Runs now and then, so that compression has something to do.
      const int run = letter(rng) == 0 ? 1 + byte(rng) % 40 : 1;
      for (int i = 0; i < run && static_cast<int>(d.size()) < n; ++i) d += c;
    }
    return d;
  }

  // The key of key 1 as the model sees it: field 1 when the data has one
  // (a null key when it is empty), as the tree orders it.
  static std::string field1(const std::string& data) {
    const size_t comma = data.find(',');
    const std::string f = comma == std::string::npos ? data : data.substr(0, comma);
    return f.substr(0, 3);
  }
  static bool nullKey1(const std::string& data) {
    const std::string f = field1(data);
    return std::all_of(f.begin(), f.end(), [](char c) { return c == '\0'; });
  }

  void compare(const std::map<std::string, std::string>& model, const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<ReadRecord> all = scan(0);
    ASSERT_EQ(all.size(), model.size());
    size_t i = 0;
    for (const auto& entry : model) {
      ASSERT_EQ(all[i].key, keyArea(entry.first)) << "record " << i;
      ASSERT_EQ(all[i].data, entry.second) << "record " << entry.first;
      ++i;
    }
    EXPECT_EQ(recordCount(), static_cast<int32_t>(model.size()));
    if (GetParam().maxRecordLength > 0) {
      // Key 1: the records with a field 1, in the order of its value.
      std::vector<std::string> expected;
      std::multiset<std::pair<std::string, std::string>> pairs;
      for (const auto& entry : model) {
        if (nullKey1(entry.second)) continue;
        expected.push_back(field1(entry.second));
        pairs.insert({field1(entry.second), entry.first});
      }
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> got;
      std::multiset<std::pair<std::string, std::string>> gotPairs;
      for (const ReadRecord& r : scan(1)) {
        got.push_back(field1(r.data));
        gotPairs.insert({field1(r.data), r.key.substr(0, r.key.find('\0'))});
      }
      EXPECT_EQ(got, expected);
      EXPECT_EQ(gotPairs, pairs);
      EXPECT_EQ(static_cast<size_t>(keysInTree(2)), model.size());
    }
    EXPECT_EQ(checkTrees(), "");
    EXPECT_EQ(checkStructure(), "");
  }
};

TEST_P(WriteModel, RandomSequencesAgreeWithTheModel) {
  std::mt19937 rng(20240517u + static_cast<uint32_t>(GetParam().maxRecordLength));
  std::map<std::string, std::string> model;
  std::uniform_int_distribution<int> op(0, 9);
  std::uniform_int_distribution<int> keyPick(0, 149);
  const bool partialWrites = GetParam().maxRecordLength > 0;
  for (int step = 1; step <= 2400; ++step) {
    const std::string key = "K" + std::to_string(keyPick(rng));
    const bool has = model.count(key) != 0;
    const int o = op(rng);
    const std::string data = randomData(rng);
    if (o <= 3) {
      ASSERT_EQ(insert(key, data), has ? 26 : 0) << "insert " << key;
      if (!has) model[key] = data;
    } else if (o == 4) {
      ASSERT_EQ(update(key, data), has ? 0 : 3) << "update " << key;
      if (has) model[key] = data;
    } else if (o == 5) {
      ASSERT_EQ(write(key, data), 0) << "write " << key;
      model[key] = data;
    } else if (o == 6 && partialWrites && has && !data.empty()) {
      // Over, into and beyond the end of what the record holds.
      std::string& d = model[key];
      const int32_t longest = GetParam().longestData;
      int32_t offset = 8 + static_cast<int32_t>(rng() % static_cast<uint32_t>(d.size() + 20));
      std::string bytes = data.substr(0, 1 + rng() % 30);
      if (offset + static_cast<int32_t>(bytes.size()) > longest) {
        offset = 8;
        bytes = bytes.substr(0, static_cast<size_t>(longest - 8));
      }
      ASSERT_EQ(ext(key, bytes, 0x0002, offset), 0) << "partial write " << key << " at " << offset;
      if (d.size() < offset + bytes.size()) d.resize(offset + bytes.size(), '\0');
      d.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    } else {
      ASSERT_EQ(remove(key), has ? 0 : 3) << "remove " << key;
      model.erase(key);
    }
    if (step % 200 == 0) {
      compare(model, "after step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
  reopen();
  compare(model, "after reopening");
  // Everything goes again: the trees shrink back to nothing.
  for (const auto& entry : model) ASSERT_EQ(remove(entry.first), 0);
  model.clear();
  compare(model, "after removing everything");
  EXPECT_EQ(header(kv::kHdrKeyRoot), 0) << "an empty key 0 has no tree";
}

// Writes and removals of the current record after the position was left
// in every way a caller can leave it: they act on the record that the
// position names (KVK_getpos), or fail when it names none, and never on
// another record or with stale keys.
TEST_P(WriteModel, CurrentRecordWritesAfterEveryKindOfPosition) {
  if (GetParam().maxRecordLength == 0) GTEST_SKIP() << "records without data have no address to name";
  std::mt19937 rng(4711u + static_cast<uint32_t>(GetParam().maxRecordLength));
  std::map<std::string, std::string> model;
  for (int i = 0; i < 120; ++i) {
    const std::string key = "K" + std::to_string(i * 7 % 150);
    if (model.count(key) != 0) continue;
    const std::string data = randomData(rng);
    ASSERT_EQ(insert(key, data), 0);
    model[key] = data;
  }
  const int32_t other = KVK_OpenExt(env_, path_.c_str(), nullptr, 0, 0);
  ASSERT_GT(other, 0);
  std::vector<int32_t> saved;
  for (int step = 1; step <= 900; ++step) {
    if (model.size() < 80) {  // removals do not empty the file
      const std::string key = "K" + std::to_string(rng() % 150);
      const std::string data = randomData(rng);
      ASSERT_EQ(insert(key, data), model.count(key) != 0 ? 26 : 0);
      model.emplace(key, data);
    }
    std::vector<std::string> keys;
    for (const auto& entry : model) keys.push_back(entry.first);
    leavePosition(handle_, rng, keys, 2, GetParam().dataBlocks, false, saved);
    const int32_t position = KVK_getpos(handle_);
    ReadRecord current;
    // A record's own address, not one of its continuation pieces (which
    // read back as the rest of the record).
    bool named = recordAt(other, position, 8, current) && model.count(keyValue(current.key)) != 0;
    if (named) {
      const std::string value = keyValue(current.key);
      named = KVK_seek(other, value.data(), static_cast<int32_t>(value.size()), 1) == 0 && KVK_getpos(other) == position;
    }
    if (named) {
      ASSERT_EQ(current.data, model[keyValue(current.key)]) << "step " << step;
    }
    const std::string name = named ? keyValue(current.key) : std::string();
    const std::string data = randomData(rng);
    const int o = static_cast<int>(rng() % 4);
    int32_t r = -1;
    if (o == 0 || o == 1) {
      r = KVK_ExtWrite(handle_, data.data(), static_cast<int32_t>(data.size()), nullptr, -1, o == 0 ? 0x0002 : 0x0006,
                       0);
      if (named && r == 0) model[name] = data;
    } else if (o == 2) {
      r = KVK_remove(handle_, nullptr, 0);
      if (named && r == 0) model.erase(name);
    } else if (!data.empty()) {
      std::string bytes = data.substr(0, 1 + data.size() % 20);
      const int32_t offset = 8 + static_cast<int32_t>(rng() % 20);
      if (offset + static_cast<int32_t>(bytes.size()) > GetParam().longestData) bytes.resize(GetParam().longestData - offset);
      r = KVK_ExtWrite(handle_, bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, -1, 0x0002, offset);
      if (named && r == 0) {
        std::string& d = model[name];
        if (d.size() < offset + bytes.size()) d.resize(offset + bytes.size(), '\0');
        d.replace(static_cast<size_t>(offset), bytes.size(), bytes);
      }
    } else {
      r = named ? 0 : -1;  // nothing to write
    }
    ASSERT_EQ(r == 0, named) << "step " << step << " operation " << o << " at position " << position
                             << " (error " << error() << ")";
    if (step % 100 == 0) {
      compare(model, "after step " + std::to_string(step));
      if (HasFatalFailure()) break;
    }
  }
  KVK_close(other);
}

INSTANTIATE_TEST_SUITE_P(Organisations, WriteModel, ::testing::ValuesIn(kModelOrganisations), organisationName);

// Files whose key 0 allows duplicates: records with equal keys stay in the
// order they were inserted; replaces and removals of the current record act
// on the one the position names.
class DuplicateModel : public WriteTest {};

TEST_F(DuplicateModel, RandomSequencesAgreeWithTheModel) {
  kv::FileLayout l = writeLayout(true, 8, 80);
  l.duplicatePrimaryKeys = true;
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  l.keys = {k0};
  create(l);
  std::mt19937 rng(77u);
  // The model: records in key order, equal keys in insertion order.
  std::vector<std::pair<std::string, std::string>> model;
  auto place = [&](const std::string& key) {
    size_t i = 0;
    while (i < model.size() && model[i].first <= key) ++i;
    return i;
  };
  for (int step = 1; step <= 1500; ++step) {
    const std::string key = "D" + std::to_string(rng() % 20);
    const std::string data = std::string(rng() % 200, static_cast<char>('a' + rng() % 26));
    const int o = static_cast<int>(rng() % 4);
    std::vector<size_t> same;
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].first == key) same.push_back(i);
    }
    if (o <= 1 || same.empty()) {
      ASSERT_EQ(insert(key, data), 0);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(place(key)), {key, data});
      continue;
    }
    // Position on one of the records with this key, then replace or remove it.
    const size_t pick = rng() % same.size();
    ReadRecord r;
    ASSERT_EQ(find(key, r), 0);
    for (size_t i = 0; i < pick; ++i) ASSERT_EQ(read(2, r), 0);
    ASSERT_EQ(r.data, model[same[pick]].second);
    if (o == 2) {
      ASSERT_EQ(update(key, data), 0);
      model[same[pick]].second = data;
    } else {
      ASSERT_EQ(removeCurrent(), 0);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(same[pick]));
    }
    if (step % 150 == 0) {
      const std::vector<ReadRecord> all = scan();
      ASSERT_EQ(all.size(), model.size()) << "step " << step;
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(all[i].key, keyArea(model[i].first)) << "step " << step << " record " << i;
        ASSERT_EQ(all[i].data, model[i].second) << "step " << step << " record " << i;
      }
      ASSERT_EQ(checkTrees(), "");
      ASSERT_EQ(checkStructure(), "");
    }
  }
}

// In a file with duplicate primary keys every KVK_write and KVK_update
// replaces the current record: after a position left in any way, the one
// the position names, or none.
TEST_F(DuplicateModel, WritesReplaceTheRecordThePositionNames) {
  kv::FileLayout l = writeLayout(true, 8, 80);
  l.duplicatePrimaryKeys = true;
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  l.keys = {k0};
  create(l);
  std::mt19937 rng(78u);
  int serial = 0;
  // Every record's data is unique: "#serial," and a filler.
  auto freshData = [&]() { return "#" + std::to_string(++serial) + "," + std::string(rng() % 60, 'a' + rng() % 26); };
  std::vector<std::pair<std::string, std::string>> model;  // key, data; order is not modelled here
  for (int i = 0; i < 60; ++i) {
    const std::string key = "D" + std::to_string(rng() % 12);
    const std::string data = freshData();
    ASSERT_EQ(insert(key, data), 0);
    model.emplace_back(key, data);
  }
  const int32_t other = KVK_OpenExt(env_, path_.c_str(), nullptr, 0, 0);
  ASSERT_GT(other, 0);
  std::vector<int32_t> saved;
  for (int step = 1; step <= 600; ++step) {
    std::vector<std::string> keys;
    for (const auto& r : model) keys.push_back(r.first);
    leavePosition(handle_, rng, keys, 0, true, true, saved);
    const int32_t position = KVK_getpos(handle_);
    ReadRecord current;
    int named = -1;  // the model's record at the position
    if (recordAt(other, position, 8, current)) {
      for (size_t i = 0; i < model.size(); ++i) {
        if (model[i].second == current.data && keyArea(model[i].first) == current.key) named = static_cast<int>(i);
      }
    }
    const std::string data = freshData();
    const std::string anyKey = "D" + std::to_string(rng() % 12);  // ignored: the current record is replaced
    const int32_t r = rng() % 2 == 0 ? write(anyKey, data) : update(anyKey, data);
    ASSERT_EQ(r == 0, named >= 0) << "step " << step << " at position " << position << " (error " << r << ")";
    if (named >= 0) model[static_cast<size_t>(named)].second = data;
    if (step % 100 == 0) {
      std::vector<std::pair<std::string, std::string>> expected = model;
      std::vector<std::pair<std::string, std::string>> got;
      for (const ReadRecord& rec : scan()) got.emplace_back(keyValue(rec.key), rec.data);
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, expected) << "step " << step;
      ASSERT_EQ(checkTrees(), "");
      ASSERT_EQ(checkStructure(), "");
    }
  }
  KVK_close(other);
}

// A file with data blocks moves on into segment files when it reaches the
// segment size that maxMegabytes gives; records in every segment are read,
// replaced and removed like any other.
class SegmentGrowth : public WriteTest {};

TEST_F(SegmentGrowth, RecordsGoOnInTheNextSegment) {
  create(writeLayout(true, 8, 1000), 1);
  const int kRecords = 1400;  // about one block each: past the first segment of ~1 MiB
  auto dataOfRecord = [](int i, char c) { return std::string(900, c) + std::to_string(i); };
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(insert("R" + std::to_string(10000 + i), dataOfRecord(i, 'a')), 0) << i;
  }
  EXPECT_TRUE(kvp::fileExists(path_ + ".001")) << "segment 1 was created";
  EXPECT_GE(fileBytes(path_, 248, 1)[0], 1) << "lastSegment";
  for (int i = 0; i < kRecords; i += 3) ASSERT_EQ(update("R" + std::to_string(10000 + i), dataOfRecord(i, 'b')), 0);
  for (int i = 1; i < kRecords; i += 3) ASSERT_EQ(remove("R" + std::to_string(10000 + i)), 0);
  reopen();
  const std::vector<ReadRecord> all = scan();
  ASSERT_EQ(all.size(), static_cast<size_t>(kRecords - (kRecords + 1) / 3));
  for (const ReadRecord& r : all) {
    const int i = std::stoi(r.key.substr(1, 5)) - 10000;
    EXPECT_EQ(r.data, dataOfRecord(i, i % 3 == 0 ? 'b' : 'a')) << i;
  }
  EXPECT_EQ(checkTrees(), "");
  EXPECT_EQ(checkStructure(), "");
}

}  // namespace
}  // namespace kvtest
