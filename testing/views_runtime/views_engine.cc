/*
 * Plays a small views server from a text definition of named views, each with dictionary entries
 * and rows whose fields are divided by '|'. Loading replaces the whole engine; after that a
 * command is logged, dispatched by request number and object, and its reply altered if a fault is
 * set for its name. An object opens a view and reads through it with its own cursor and criteria.
 * The public functions take the one mutex, and the helpers that touch the engine rely on it being
 * held.
 */
#include "testing/views_runtime/views_engine.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace kvtest {
namespace {

struct View {
  std::vector<std::string> dict;
  std::vector<std::string> rows;
};

struct Criterion {
  int32_t field = 0;
  int32_t op = 0;
  std::string value;
};

struct Object {
  // Null until Open succeeds. It points into the engine's map, whose elements stay in place when
  // others are added, and loading discards objects and views together.
  const View* view = nullptr;
  size_t cursor = 0;
  std::vector<Criterion> criteria;
};

struct Engine {
  std::map<std::string, View> views;
  bool realVersion = false;
  int32_t version = 1;
  double versionReal = 1;
  size_t blockRows = 100;
  std::map<int32_t, Object> objects;
  int32_t nextObject = 1;
  std::vector<std::string> log;
  std::map<std::string, std::string> faults;
};

std::mutex g_mutex;
Engine g_engine;

// Fields count from 1, and 0 or below means the whole row. In "a|b|c" field 2 is "b" and field 4
// is empty.
std::string field(const std::string& row, int32_t n) {
  if (n <= 0) return row;
  size_t start = 0;
  for (int32_t i = 1; i < n; ++i) {
    const size_t bar = row.find('|', start);
    if (bar == std::string::npos) return std::string();
    start = bar + 1;
  }
  const size_t end = row.find('|', start);
  return row.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool met(const Criterion& c, const std::string& row) {
  // The comparison is by characters, not by number, so "10" comes before "9".
  const int r = field(row, c.field).compare(c.value);
  switch (c.op) {
    case 0: return true;
    case 1: return r == 0;
    case 2: return r != 0;
    case 3: return r <= 0;
    case 4: return r < 0;
    case 5: return r >= 0;
    case 6: return r > 0;
    // An unknown operator matches no row, which makes the view read as empty.
    default: return false;
  }
}

bool passes(const Object& o, const std::string& row) {
  for (const Criterion& c : o.criteria) {
    if (!met(c, row)) return false;
  }
  return true;
}

void putBE(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string describe(int32_t request, int32_t object, const char* name, const std::vector<EngineArgument>& args) {
  std::string line = std::to_string(request);
  if (object != 0) line += " #" + std::to_string(object);
  if (name != nullptr) line += std::string(" ") + name;
  for (const EngineArgument& a : args) line += a.isText ? " t:" + a.text : " i:" + std::to_string(a.integer);
  return line;
}

EngineReply text(std::string t) {
  EngineReply r;
  r.kind = EngineReply::Text;
  r.text = std::move(t);
  return r;
}

EngineReply integer(int32_t v) {
  EngineReply r;
  r.kind = EngineReply::Integer;
  r.integer = v;
  return r;
}

// The reply keeps a text beside its zero status, so a caller has to look at the status first.
EngineReply failure() {
  EngineReply r = text("refused");
  r.status = 0;
  return r;
}

// Builds a two-byte count followed by records, each a four-byte length and the row, all high byte
// first. Rows that fail the criteria are skipped and not counted.
std::string readBlock(Object& o, int32_t maxBytes) {
  std::string records;
  uint32_t count = 0;
  const std::vector<std::string>& rows = o.view->rows;
  while (o.cursor < rows.size() && count < g_engine.blockRows) {
    const std::string& row = rows[o.cursor];
    if (!passes(o, row)) {
      ++o.cursor;
      continue;
    }
    // The 2 is the count field and the 4 the row's length field. With a limit of 14, "ab" brings
    // the block to 8 bytes and "cde" would make it 15, so the cursor stays on "cde" for the next
    // call. The first row goes in whatever its size, or reading would never advance.
    if (count > 0 && static_cast<int64_t>(2 + records.size() + 4 + row.size()) > maxBytes) break;
    putBE(records, static_cast<uint32_t>(row.size()), 4);
    records += row;
    ++count;
    ++o.cursor;
  }
  // The end mark takes a place in the count too. With two rows and "block 2", the first block
  // holds both rows and the second only the mark; further calls repeat the mark.
  if (o.cursor >= rows.size() && count < g_engine.blockRows) {
    putBE(records, 0, 4);  // the end of the view
    ++count;
  }
  std::string block;
  putBE(block, count, 2);
  return block + records;
}

EngineReply method(Object& o, const std::string& name, const std::vector<EngineArgument>& args) {
  auto isText = [&](size_t i) { return i < args.size() && args[i].isText; };
  auto isInt = [&](size_t i) { return i < args.size() && !args[i].isText; };
  if (name == "Open") {
    if (!isText(0)) return failure();
    auto it = g_engine.views.find(args[0].text);
    if (it == g_engine.views.end()) return failure();
    o.view = &it->second;
    // Opening rewinds the cursor but keeps the criteria, which then apply to the new view as well.
    o.cursor = 0;
    return integer(1);
  }
  if (o.view == nullptr) return failure();
  if (name == "ReadBlock$" && isInt(0)) return text(readBlock(o, args[0].integer));
  if (name == "ReadFirst$" && isText(0) && isInt(1)) {
    const std::string& key = args[0].text;
    for (size_t i = 0; i < o.view->rows.size(); ++i) {
      const std::string& row = o.view->rows[i];
      // The field argument counts from 0 here, unlike in Restrict, hence the + 1. Only the first
      // key.size() characters are compared, so "Sm" finds "Smith", or else the first row in
      // definition order that sorts after it.
      if (passes(o, row) && field(row, args[1].integer + 1).compare(0, key.size(), key) >= 0) {
        // The next ReadBlock$ goes on after the row returned here.
        o.cursor = i + 1;
        return text(row);
      }
    }
    // Without a match the cursor goes to the end, and ReadBlock$ then gives only the end mark.
    o.cursor = o.view->rows.size();
    return integer(0);
  }
  if (name == "GetFakeDictEntry$" && isInt(0)) {
    const int32_t i = args[0].integer;
    if (i < 1 || static_cast<size_t>(i) > o.view->dict.size()) return integer(0);
    return text(o.view->dict[static_cast<size_t>(i - 1)]);
  }
  if (name == "Restrict" && isInt(0) && isInt(1) && isText(2)) {
    // Criteria add up and a row must meet them all; the cursor does not move.
    o.criteria.push_back(Criterion{args[0].integer, args[1].integer, args[2].text});
    return integer(1);
  }
  if (name == "ClearRestrict") {
    o.criteria.clear();
    return integer(1);
  }
  return failure();
}

EngineReply dispatch(int32_t request, int32_t object, const char* name, const std::vector<EngineArgument>& args) {
  const std::string n = name != nullptr ? name : "";
  switch (request) {
    case 1001:
      return args.size() == 1 && args[0].isText ? integer(1) : failure();
    case 1013: {
      if (n != "*views/view") return failure();
      // Numbers start at 1 and are not given out again after a release, until the next load.
      const int32_t number = g_engine.nextObject++;
      g_engine.objects[number] = Object();
      return integer(number);
    }
    case 12:
      return g_engine.objects.erase(object) != 0 ? integer(1) : failure();
    default:
      break;
  }
  auto it = g_engine.objects.find(object);
  if (it == g_engine.objects.end()) return failure();
  if (request == 1 && n == "Version") {
    if (!g_engine.realVersion) return integer(g_engine.version);
    EngineReply r;
    r.kind = EngineReply::Real;
    r.real = g_engine.versionReal;
    return r;
  }
  if (request == 3) return method(it->second, n, args);
  return failure();
}

// Works on the finished reply, so the command's effects remain: a "fail" on ReadBlock$ still
// leaves the cursor advanced. An unknown kind changes nothing.
void applyFault(const std::string& kind, EngineReply& r) {
  if (kind == "fail") {
    r = failure();
  } else if (kind == "notext") {
    r = integer(0);
  } else if (kind == "empty") {
    r = text(std::string());
  } else if (kind == "zero") {
    r = integer(0);
  } else if (kind == "lie" && r.kind == EngineReply::Text) {
    r.claimedLength = static_cast<int64_t>(r.text.size()) + 1000000;
  } else if (kind == "badcount" && r.kind == EngineReply::Text && r.text.size() >= 2) {
    r.text[0] = 0;
    // The count field now claims 50 records, whatever follows.
    r.text[1] = 50;
  } else if (kind == "badlength" && r.kind == EngineReply::Text && r.text.size() >= 6) {
    // Byte 2 is the high byte of the first record's length, which becomes at least 2130706432.
    r.text[2] = 0x7F;
  }
}

}  // namespace

bool loadEngine(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The reset comes before the file is opened, so a failed load leaves an empty engine.
  g_engine = Engine();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  View* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    // Only the first blank separates, so names and rows may contain blanks themselves.
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (word == "version") {
      if (rest.compare(0, 5, "real ") == 0) {
        g_engine.realVersion = true;
        g_engine.versionReal = std::stod(rest.substr(5));
      } else {
        g_engine.version = std::stoi(rest);
      }
    } else if (word == "block") {
      // At least 1, since a limit of 0 would keep readBlock from returning any row.
      g_engine.blockRows = static_cast<size_t>(std::max(1, std::stoi(rest)));
    } else if (word == "view") {
      // Naming a view again continues it; "dict" and "row" lines before the first view are
      // ignored.
      current = &g_engine.views[rest];
    } else if (word == "dict" && current != nullptr) {
      current->dict.push_back(rest);
    } else if (word == "row" && current != nullptr) {
      current->rows.push_back(rest);
    }
  }
  return true;
}

EngineReply runCommand(int32_t request, int32_t object, const char* name, const std::vector<EngineArgument>& args) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_engine.log.push_back(describe(request, object, name, args));
  EngineReply r = dispatch(request, object, name, args);
  // A command without a name is looked up under the empty name.
  auto fault = g_engine.faults.find(name != nullptr ? name : "");
  if (fault != g_engine.faults.end()) applyFault(fault->second, r);
  return r;
}

std::string engineLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  for (const std::string& line : g_engine.log) out += line + "\n";
  return out;
}

void setEngineFault(const std::string& name, const std::string& kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (kind.empty()) {
    g_engine.faults.erase(name);
  } else {
    g_engine.faults[name] = kind;
  }
}

}  // namespace kvtest
