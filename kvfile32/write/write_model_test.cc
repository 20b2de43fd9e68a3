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
