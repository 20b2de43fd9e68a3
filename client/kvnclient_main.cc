// kvnclient: a command-line client of kvnsrv32 for administrators and
// scripts. Run it with --help.
//
// Exit statuses: 0 done; 1 the server refused or the operation failed;
// 2 bad usage; 3 no connection (or it was lost).
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/kvn_client.h"
#include "client/text_1252.h"

namespace {

// Turns a command line into one signed-on conversation with the server and ends with an exit
// status. main parses the options; run checks the command word and its argument count before a
// connection is made, signs on, hands the Session to one command function and then ends the
// session. Since kDone is 0, a helper's failure is passed on with `if (int status = ...)`. Server
// calls report a lost connection through c.broken, which is looked at before a reply is used, so
// that a broken connection ends with 3 and not with 1. Results go to stdout, diagnostics to
// stderr.
constexpr int kDone = 0, kFailed = 1, kUsage = 2, kNoConnection = 3;

const char kHelp[] =
    "usage: kvnclient [options] COMMAND [arguments]\n"
    "\n"
    "Commands:\n"
    "  signon                  sign on and show the rights the server grants\n"
    "  info FILE               the open file's description\n"
    "  dump FILE               every record, read through restricted reads\n"
    "  seek FILE KEY           position on KEY and show the record found there\n"
    "  insert FILE KEY [FIELD...]  insert a record (fields joined by the file's separator)\n"
    "  remove FILE KEY         remove the record whose primary key is KEY\n"
    "  find PATTERN            list the server's files that match PATTERN (* and ?)\n"
    "  stat PATH               whether PATH exists on the server, and its mode bits\n"
    "\n"
    "Options:\n"
    "  --host HOST             server host (default 127.0.0.1)\n"
    "  --port PORT             server port (default 20222)\n"
    "  --user USER             user ID for the sign-on (default: $USER, $USERNAME)\n"
    "  --company CODE          company code (default: empty, any)\n"
    "  --dictionary PATH       data dictionary path of the sign-on (default: FILE's folder)\n"
    "  --settings PATH         settings file path of the sign-on (default: none)\n"
    "  --password TEXT         password of a protected file (or KVNCLIENT_PASSWORD)\n"
    "  --key N                 key number for dump and seek (1 the primary key; default 1)\n"
    "  --limit N               dump: at most N records\n"
    "  --timeout SECONDS       bound on connecting and on every reply (default 30)\n"
    "  --help                  this text\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage, 3 no connection.\n";

// The initial values are the defaults of the options. A limit of -1 means no limit, whereas 0 is a
// real limit with which dump shows no record. An empty password selects the plain open, and an
// empty dictionary lets run choose one.
struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = kvc::kDefaultPort;
  std::string user, company, dictionary, settings, password;
  int keyNumber = 1;
  long limit = -1;
  int timeoutSeconds = 30;
  std::vector<std::string> words;  // the command and its arguments
};

// Accepts only text that strtol consumes to its end, so "12x" fails because end stops at the 'x'.
// Both bounds are inclusive. value is written even when the result is false, so callers use it
// only after true.
bool parseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == 0 && value >= low && value <= high;
}

// Returns the status as well as printing, so a caller can report the problem and leave in one
// statement.
int usage(const std::string& problem) {
  std::fprintf(stderr, "kvnclient: %s (kvnclient --help tells the usage)\n", problem.c_str());
  return kUsage;
}

// Parses the command line; kDone, or the exit status to end with.
int parseOptions(int argc, char** argv, Options& o, bool& help) {
  help = false;
  // The environment is read before the arguments, so that --user and --password override it.
  // USERNAME counts only when USER is not set at all.
  if (const char* user = std::getenv("USER")) o.user = user;
  else if (const char* name = std::getenv("USERNAME")) o.user = name;
  if (const char* password = std::getenv("KVNCLIENT_PASSWORD")) o.password = password;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Parsing stops here, so words after --help are not checked: "--help --bogus" shows the help
    // and ends with 0, while "--bogus x --help" has already failed with 2.
    if (word == "--help" || word == "-h") {
      help = true;
      return kDone;
    }
    // Options may stand before, between or after the command's words. Each one handled below takes
    // the next argument as its value, whatever it looks like: "--user --help" sets the user to
    // "--help". A lone "--" or a word with a single dash falls through to the command words.
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      if (i + 1 >= argc) return usage("option " + word + " needs a value");
      const std::string value = argv[++i];
      long number = 0;
      if (word == "--host") o.host = value;
      else if (word == "--port") {
        if (!parseNumber(value, 1, 65535, number)) return usage("bad port: " + value);
        o.port = static_cast<uint16_t>(number);
      } else if (word == "--user") o.user = value;
      else if (word == "--company") o.company = value;
      else if (word == "--dictionary") o.dictionary = value;
      else if (word == "--settings") o.settings = value;
      else if (word == "--password") o.password = value;
      else if (word == "--key") {
        // This range also keeps the later casts of keyNumber to int16_t lossless.
        if (!parseNumber(value, 1, 16, number)) return usage("bad key number: " + value);
        o.keyNumber = static_cast<int>(number);
      } else if (word == "--limit") {
        if (!parseNumber(value, 0, 0x7FFFFFFF, number)) return usage("bad limit: " + value);
        o.limit = number;
      } else if (word == "--timeout") {
        if (!parseNumber(value, 1, 3600, number)) return usage("bad timeout: " + value);
        o.timeoutSeconds = static_cast<int>(number);
      } else {
        return usage("unknown option " + word);
      }
      continue;
    }
    o.words.push_back(word);
  }
  return kDone;
}

// The folder part of a path (either separator), for the default dictionary.
std::string folderOf(const std::string& path) {
  // The last separator of either kind ends the folder: "C:\DATA\A.DAT" gives "C:\DATA", and
  // "A.DAT", having none, gives ".".
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// What the command functions share. environment stays -1 until allocEnv has answered, which is how
// endSession knows whether there is anything to free.
struct Session {
  kvc::Connection c;
  int32_t environment = -1;
};

// For use after a failed connect or once c.broken is set; the text printed is the one the
// connection keeps in problem.
int connectionLost(const Session& s) {
  std::fprintf(stderr, "kvnclient: %s\n", s.c.problem.c_str());
  return kNoConnection;
}

// Connects, allocates an environment and signs on. kDone or an exit status.
int signOn(Session& s, const Options& o, const std::string& dictionary, bool report) {
  // The option is in seconds and connect takes milliseconds. The largest accepted value, 3600,
  // becomes 3600000, which still fits an int.
  if (!kvc::connect(s.c, o.host, o.port, o.timeoutSeconds * 1000)) return connectionLost(s);
  s.environment = kvc::allocEnv(s.c);
  if (s.c.broken) return connectionLost(s);
  const int16_t rights = kvc::signOn(s.c, o.user, o.company, "", dictionary, o.settings, "kvnclient");
  if (s.c.broken) return connectionLost(s);
  if (report) {
    std::printf("signed on as %s/%s: rights %d", o.user.c_str(), o.company.c_str(), rights);
    // -1 has to be ruled out before the bits are tested: it has them all set and would print as
    // four granted rights. Otherwise the bits add up, so rights 3 (0x001 | 0x002) prints
    // dictionary-read and dictionary-write.
    if (rights == -1) std::printf(" (no permission entry matches)");
    else if (rights == 0) std::printf(" (denied)");
    else {
      if (rights & 0x001) std::printf(" dictionary-read");
      if (rights & 0x002) std::printf(" dictionary-write");
      if (rights & 0x100) std::printf(" settings-read");
      if (rights & 0x200) std::printf(" settings-write");
    }
    std::printf("\n");
  }
  // No matching entry is only a warning: the status stays kDone, the command is still tried and
  // the server decides on its requests. Rights of 0, below, end the program with kFailed instead.
  if (rights == -1) {
    std::fprintf(stderr, "kvnclient: no permission entry matches %s/%s; the server may refuse every request\n",
                 o.user.c_str(), o.company.c_str());
  }
  if (rights == 0) {
    std::fprintf(stderr, "kvnclient: the server denies %s/%s access to %s\n", o.user.c_str(), o.company.c_str(),
                 dictionary.c_str());
    return kFailed;
  }
  return kDone;
}

// run calls this whether or not the sign-on worked. The environment is freed only over a working
// connection, because freeing it is a request to the server; disconnect is called in either case.
void endSession(Session& s) {
  if (!s.c.broken && s.environment != -1) kvc::freeEnv(s.c, s.environment);
  kvc::disconnect(s.c);
}

// Turns a refused request into a message and a status. Fetching the error number uses the
// connection too, so the connection can be lost here, and the result is then kNoConnection and not
// kFailed.
int libraryFailure(Session& s, const std::string& what) {
  const int32_t error = kvc::getErrno(s.c);
  if (s.c.broken) return connectionLost(s);
  if (error == 0) {
    // Nothing failed in the library: the server did not carry the request out.
    std::fprintf(stderr, "kvnclient: %s refused by the server (no rights for it)\n", what.c_str());
  } else {
    std::fprintf(stderr, "kvnclient: %s failed (error %d)\n", what.c_str(), error);
  }
  return kFailed;
}

// file can be used only when kDone is returned. The password, if there is one, decides which of
// the two open calls is made.
int openFile(Session& s, const Options& o, const std::string& path, int32_t& file) {
  file = o.password.empty() ? kvc::open(s.c, path) : kvc::openEx(s.c, path, o.password, 0);
  if (s.c.broken) return connectionLost(s);
  if (file == -1) return libraryFailure(s, "opening " + path);
  return kDone;
}

// A record as one line: the key area, then the data fields separated by '|'.
std::string recordLine(const std::vector<uint8_t>& record, const kvc::FileInfo& info) {
  // The key area is cut to the record's size, so a 5-byte record in a file with a key length of 10
  // is all key area and has an empty data part. A key length of zero or less counts as no key
  // area; cast to size_t, a negative one would become huge.
  const size_t keyArea = info.keyLength > 0 ? std::min(record.size(), static_cast<size_t>(info.keyLength)) : 0;
  std::string line = kvc::displayText(record.data(), keyArea, -1);
  line += " | ";
  line += kvc::displayText(record.data() + keyArea, record.size() - keyArea, info.fieldSeparator);
  return line;
}

int commandInfo(Session& s, const Options& o, const std::string& path) {
  int32_t file = -1;
  if (int status = openFile(s, o, path, file)) return status;
  const kvc::FileInfo info = kvc::fileInfo(s.c, file);
  if (s.c.broken) return connectionLost(s);
  if (info.status != 0) return libraryFailure(s, "file info of " + path);
  std::printf("file %s\n", path.c_str());
  std::printf("  records           %d\n", info.recordCount);
  std::printf("  block size        %d\n", info.blockSize);
  std::printf("  key area length   %d\n", info.keyLength);
  std::printf("  max record length %d\n", info.maxRecordLength);
  // lastKey is the index of the last key, counted from 0, so a lastKey of 2 means 3 keys. The
  // lines below number them from 1, as --key does.
  std::printf("  keys              %d\n", info.lastKey + 1);
  // keySegCount can hold fewer entries than there are keys, so its size is checked for each key
  // and 0 is printed where an entry is lacking.
  for (int k = 0; k <= info.lastKey && k < 16; ++k) {
    std::printf("    key %d: length %d, %d segment(s)\n", k + 1, info.keyLen[k],
                k < static_cast<int>(info.keySegCount.size()) ? info.keySegCount[k] : 0);
  }
  // A negative separator means that the file has none. commandInsert follows the same rule.
  if (info.fieldSeparator >= 0) std::printf("  field separator   0x%02X\n", info.fieldSeparator & 0xFF);
  std::printf("  view              %s\n", info.view ? "yes" : "no");
  kvc::close(s.c, file);
  return s.c.broken ? connectionLost(s) : kDone;
}

int commandDump(Session& s, const Options& o, const std::string& path) {
  int32_t file = -1;
  if (int status = openFile(s, o, path, file)) return status;
  const kvc::FileInfo info = kvc::fileInfo(s.c, file);
  if (s.c.broken) return connectionLost(s);
  if (info.status != 0) return libraryFailure(s, "file info of " + path);
  // Seeking an empty key sets the starting position and, through the key number, the order in
  // which the records come.
  const int16_t sought = kvc::seek(s.c, file, static_cast<int16_t>(o.keyNumber), {});
  if (s.c.broken) return connectionLost(s);
  // Room for a whole record together with its key area: a maximum record length of 200 and a key
  // length of 20 ask for 236 bytes.
  const int32_t recordSize = info.maxRecordLength + info.keyLength + 16;
  // Flag 1 reads the record at the position, flag 2 the one after it. If the seek hit a record
  // exactly, that record must be read with 1 first, or it would be skipped.
  int16_t flags = sought == 0 ? 1 : 2;
  long shown = 0;
  bool ended = false;
  while (!ended && (o.limit < 0 || shown < o.limit)) {
    // Mode 4: the server may answer with up to three records at once.
    const kvc::ReadReply reply = kvc::restrictedRead(s.c, file, recordSize, flags, {}, 4);
    if (s.c.broken) return connectionLost(s);
    // From the second read on the position has to move; with flag 1 kept, the same record would be
    // read again.
    flags = 2;
    // An empty answer also ends the loop, since it would bring shown no nearer to the limit.
    if (reply.first == -1 || reply.entries.empty()) break;
    for (const kvc::ReadEntry& entry : reply.entries) {
      // The limit is tested per entry too, because a batch can overshoot it: with a limit of 4 and
      // batches of three, the second batch stops after one record. The flag is needed because
      // break leaves only the inner loop.
      if (entry.result == -1 || (o.limit >= 0 && shown >= o.limit)) {
        ended = true;
        break;
      }
      std::vector<uint8_t> record = entry.record;
      // A result that is not negative is the record's length, and the buffer may be longer. With
      // 236 bytes returned and a result of 120, the 116 bytes after the record are dropped before
      // printing.
      if (entry.result >= 0 && static_cast<size_t>(entry.result) < record.size()) record.resize(entry.result);
      std::printf("%s\n", recordLine(record, info).c_str());
      ++shown;
    }
    if (!reply.batch && !reply.entries.empty() && reply.entries[0].result == -1) break;
  }
  // The records are flushed before the count is written, so that the count comes last when both
  // streams go to one place. Being on stderr, it does not mix with redirected records.
  std::fflush(stdout);
  std::fprintf(stderr, "%ld record(s)\n", shown);
  kvc::close(s.c, file);
  return s.c.broken ? connectionLost(s) : kDone;
}

int commandSeek(Session& s, const Options& o, const std::string& path, const std::string& key) {
  int32_t file = -1;
  if (int status = openFile(s, o, path, file)) return status;
  const kvc::FileInfo info = kvc::fileInfo(s.c, file);
  // The server gets keys as Windows-1252 bytes, so the text of the command line is converted
  // before the seek, as it is for insert and remove.
  const std::vector<uint8_t> keyBytes = kvc::toWindows1252(key);
  const int16_t result = kvc::seek(s.c, file, static_cast<int16_t>(o.keyNumber), keyBytes);
  if (s.c.broken) return connectionLost(s);
  // Not found: the position is just before the next key, which is shown.
  const kvc::ReadReply reply =
      kvc::restrictedRead(s.c, file, info.maxRecordLength + info.keyLength + 16, result == 0 ? 1 : 2, {}, 0);
  if (s.c.broken) return connectionLost(s);
  std::printf("seek %s: %s\n", key.c_str(), result == 0 ? "found" : "not found");
  // Past the last key there is no next record, and the "not found" line then stands alone.
  if (!reply.entries.empty() && reply.entries[0].result != -1) {
    std::vector<uint8_t> record = reply.entries[0].record;
    if (reply.entries[0].result >= 0 && static_cast<size_t>(reply.entries[0].result) < record.size())
      record.resize(reply.entries[0].result);
    std::printf("%s%s\n", result == 0 ? "" : "next: ", recordLine(record, info).c_str());
  }
  kvc::close(s.c, file);
  // A missing key ends with 1 even when the next record was shown, so a script can test for a key
  // by the status.
  return s.c.broken ? connectionLost(s) : (result == 0 ? kDone : kFailed);
}

int commandInsert(Session& s, const Options& o, const std::string& path, const std::string& key,
                  const std::vector<std::string>& fields) {
  int32_t file = -1;
  if (int status = openFile(s, o, path, file)) return status;
  const kvc::FileInfo info = kvc::fileInfo(s.c, file);
  if (s.c.broken) return connectionLost(s);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A separator goes between fields, not after the last one. With '|' as separator, the fields
    // a, "" and b become "a||b"; in a file without a separator they are joined directly to "ab".
    // With no fields, data stays empty.
    if (i > 0 && info.fieldSeparator >= 0) data.push_back(static_cast<uint8_t>(info.fieldSeparator));
    const std::vector<uint8_t> field = kvc::toWindows1252(fields[i]);
    data.insert(data.end(), field.begin(), field.end());
  }
  // The key travels beside the data and is not part of the joined fields.
  const int16_t result = kvc::insert(s.c, file, data, kvc::toWindows1252(key));
  if (s.c.broken) return connectionLost(s);
  if (result == -1) return libraryFailure(s, "inserting " + key);
  std::printf("inserted %s\n", key.c_str());
  kvc::close(s.c, file);
  return s.c.broken ? connectionLost(s) : kDone;
}

int commandRemove(Session& s, const Options& o, const std::string& path, const std::string& key) {
  int32_t file = -1;
  if (int status = openFile(s, o, path, file)) return status;
  // --key has no effect here, as no key number is passed.
  const int16_t result = kvc::remove(s.c, file, kvc::toWindows1252(key));
  if (s.c.broken) return connectionLost(s);
  if (result == -1) return libraryFailure(s, "removing " + key);
  std::printf("removed %s\n", key.c_str());
  kvc::close(s.c, file);
  return s.c.broken ? connectionLost(s) : kDone;
}

int commandFind(Session& s, const std::string& pattern) {
  kvc::FindReply found = kvc::findFirst(s.c, pattern);
  if (s.c.broken) return connectionLost(s);
  // The two find calls mark their end differently: findFirst answers -1 for no match and otherwise
  // the search's handle, while findNext answers 0 when the names run out.
  if (found.result == -1) {
    std::fprintf(stderr, "kvnclient: nothing matches %s\n", pattern.c_str());
    return kFailed;
  }
  const int32_t search = found.result;
  std::printf("%s\n", found.name.c_str());
  for (;;) {
    kvc::FindReply next = kvc::findNext(s.c, search);
    if (s.c.broken) return connectionLost(s);
    if (next.result == 0) break;
    std::printf("%s\n", next.name.c_str());
  }
  // The handle belongs to the server's side of the session, so it is given back once the listing
  // is done.
  kvc::findClose(s.c, search);
  return s.c.broken ? connectionLost(s) : kDone;
}

int commandStat(Session& s, const std::string& path) {
  const kvc::StatReply reply = kvc::stat(s.c, path);
  if (s.c.broken) return connectionLost(s);
  if (reply.result != 0) {
    // This number comes from serverErrno, not from the getErrno that libraryFailure reads.
    const int32_t error = kvc::serverErrno(s.c);
    std::fprintf(stderr, "kvnclient: %s: not found (error %d)\n", path.c_str(), error);
    return kFailed;
  }
  // The cast keeps the low 16 bits and prevents sign extension: a mode of 0x81B6 held in a signed
  // 16-bit type would otherwise print as 0xFFFF81B6.
  const unsigned mode = static_cast<uint16_t>(reply.mode);
  std::printf("%s: %s, mode 0x%04X\n", path.c_str(),
              (mode & 0x4000) ? "directory" : (mode & 0x8000) ? "file" : "other", mode);
  return kDone;
}

int run(const Options& o) {
  const std::vector<std::string>& w = o.words;
  if (w.empty()) return usage("no command");
  const std::string& command = w[0];
  // The word counts include the command itself, so seek's 3 stands for "seek FILE KEY", and
  // insert's 1000 leaves room for 997 fields.
  struct Shape {
    const char* name;
    size_t minWords, maxWords;
  };
  static const Shape shapes[] = {{"signon", 1, 1}, {"info", 2, 2}, {"dump", 2, 2},   {"seek", 3, 3},
                                 {"insert", 3, 1000}, {"remove", 3, 3}, {"find", 2, 2}, {"stat", 2, 2}};
  const Shape* shape = nullptr;
  for (const Shape& candidate : shapes) {
    if (command == candidate.name) shape = &candidate;
  }
  if (shape == nullptr) return usage("unknown command " + command);
  if (w.size() < shape->minWords || w.size() > shape->maxWords) return usage("wrong arguments for " + command);

  // Only commands whose first argument is a FILE can lend its folder as the dictionary; the others
  // fall back to ".". Reading w[1] relies on the count check above, which guarantees it for these
  // commands.
  const bool onFile = command != "signon" && command != "find" && command != "stat";
  std::string dictionary = o.dictionary;
  if (dictionary.empty()) dictionary = onFile ? folderOf(w[1]) : std::string(".");
  Session s;
  int status = signOn(s, o, dictionary, command == "signon");
  // signon has no branch here: signOn has already printed its report, and kDone stands as the
  // result.
  if (status == kDone) {
    if (command == "info") status = commandInfo(s, o, w[1]);
    else if (command == "dump") status = commandDump(s, o, w[1]);
    else if (command == "seek") status = commandSeek(s, o, w[1], w[2]);
    else if (command == "insert") status = commandInsert(s, o, w[1], w[2], {w.begin() + 3, w.end()});
    else if (command == "remove") status = commandRemove(s, o, w[1], w[2]);
    else if (command == "find") status = commandFind(s, w[1]);
    else if (command == "stat") status = commandStat(s, w[1]);
  }
  endSession(s);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  const int parsed = parseOptions(argc, argv, options, help);
  // A usage error is returned before help is looked at; help is set only together with kDone.
  if (parsed != kDone) return parsed;
  if (help) {
    std::fputs(kHelp, stdout);
    return kDone;
  }
  const int status = run(options);
  std::fflush(stdout);
  return status;
}
