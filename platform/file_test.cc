// Files: sharing, open errors, positioned I/O and the descriptor table.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock_holder.h"
#include "testing/temp_dir.h"

namespace {

using kvp::Access;
using kvp::FileError;
using kvp::Share;

// A temporary folder with one small data file in it.
class FileTest : public ::testing::Test {
 protected:
  // Every test starts from a file holding the three bytes "abc" and no descriptor left open on it.
  // The close matters: an open descriptor would keep its shared lock, and an exclusive open in a
  // test would then be refused. If an assertion here fails, gtest does not run the test body.
  void SetUp() override {
    path_ = dir_.file("data.dat");
    kvp::OpenResult created = kvp::createFileExclusive(path_, Share::DenyNone);
    ASSERT_NE(created.fd, 0);
    ASSERT_EQ(kvp::writeAt(created.fd, 0, "abc", 3), 3);
    ASSERT_TRUE(kvp::closeFile(created.fd));
  }

  kvtest::TempDir dir_;
  // The name in the form that openFile and its siblings take; calls to std::filesystem and
  // std::ofstream use dir_.hostFile() instead.
  std::string path_;
};

// Used for trace text only. Whatever is not DenyNone prints as "exclusive", so a further Share
// value would need its own label.
const char* shareName(Share share) { return share == Share::DenyNone ? "deny-none" : "exclusive"; }

// `expected` is the outcome of the second open while the first is still held; the first open
// itself must succeed in each row.
struct SharingCase {
  Access firstAccess;
  Share firstShare;
  Access secondAccess;
  Share secondShare;
  FileError expected;
};

// Two opens in one process can conflict because each has its own open file description, and
// flock() locks belong to that. Only the share modes decide: two DenyNone openers coexist, and an
// exclusive one on either side is refused, even when both only read.
TEST_F(FileTest, SharingBetweenTwoOpenersOfOneProcess) {
  const SharingCase cases[] = {
      {Access::ReadWrite, Share::DenyNone, Access::ReadWrite, Share::DenyNone, FileError::None},
      {Access::Read, Share::DenyNone, Access::ReadWrite, Share::DenyNone, FileError::None},
      {Access::ReadWrite, Share::DenyReadWrite, Access::Read, Share::DenyNone, FileError::SharingViolation},
      {Access::Read, Share::DenyReadWrite, Access::Read, Share::DenyNone, FileError::SharingViolation},
      {Access::ReadWrite, Share::DenyReadWrite, Access::ReadWrite, Share::DenyReadWrite,
       FileError::SharingViolation},
      {Access::ReadWrite, Share::DenyNone, Access::ReadWrite, Share::DenyReadWrite, FileError::SharingViolation},
      {Access::Read, Share::DenyNone, Access::Read, Share::DenyReadWrite, FileError::SharingViolation},
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(std::string(shareName(c.firstShare)) + " then " + shareName(c.secondShare));
    kvp::OpenResult first = kvp::openFile(path_, c.firstAccess, c.firstShare);
    ASSERT_NE(first.fd, 0);
    kvp::OpenResult second = kvp::openFile(path_, c.secondAccess, c.secondShare);
    EXPECT_EQ(second.error, c.expected);
    // A result carries either a descriptor or an error, never both: fd is 0 exactly when the open
    // was refused.
    EXPECT_EQ(second.fd == 0, c.expected != FileError::None);
    if (second.fd != 0) {
      EXPECT_NE(second.fd, first.fd);
    }
    // After a refusal this is closeFile(0), which just returns false. After a success the close is
    // needed: the shared lock left by the second row would make the exclusive first open of the
    // third row fail.
    kvp::closeFile(second.fd);

    // Closing the first opener ends what it denied.
    ASSERT_TRUE(kvp::closeFile(first.fd));
    // Repeats the very open that was judged above, so a refused row shows that only the first
    // opener stood in its way.
    kvp::OpenResult after = kvp::openFile(path_, c.secondAccess, c.secondShare);
    EXPECT_EQ(after.error, FileError::None);
    kvp::closeFile(after.fd);
  }
}

struct ProcessSharingCase {
  const char* helperShare;
  Share testShare;
  FileError expected;
};

// The same rules as within one process, but with the lock held by a helper process, so that the
// refusal has to come from the host and not from this process's descriptor table.
TEST_F(FileTest, SharingWithAnotherProcess) {
  const ProcessSharingCase cases[] = {
      {"exclusive", Share::DenyNone, FileError::SharingViolation},
      {"exclusive", Share::DenyReadWrite, FileError::SharingViolation},
      {"none", Share::DenyReadWrite, FileError::SharingViolation},
      {"none", Share::DenyNone, FileError::None},
  };
  for (const ProcessSharingCase& c : cases) {
    SCOPED_TRACE(std::string("helper ") + c.helperShare + ", test " + shareName(c.testShare));
    kvtest::LockHolder holder(dir_, "open", path_, {c.helperShare});
    // Wait for the helper's report before opening here; otherwise the test could open the file
    // first and the roles would be swapped.
    ASSERT_EQ(holder.status(), "1");
    kvp::OpenResult opened = kvp::openFile(path_, Access::Read, c.testShare);
    EXPECT_EQ(opened.error, c.expected);
    // Needed before the exclusive open below: in the last row this descriptor holds a shared lock,
    // which would refuse that open even with the helper gone.
    kvp::closeFile(opened.fd);
    EXPECT_EQ(holder.release(), 0);

    // The helper's end closed its file.
    kvp::OpenResult after = kvp::openFile(path_, Access::ReadWrite, Share::DenyReadWrite);
    EXPECT_EQ(after.error, FileError::None);
    kvp::closeFile(after.fd);
  }

  // And the other way round: the helper is refused while this process holds
  // the file exclusively.
  kvp::OpenResult held = kvp::openFile(path_, Access::ReadWrite, Share::DenyReadWrite);
  ASSERT_NE(held.fd, 0);
  kvtest::LockHolder refused(dir_, "open", path_, {"none"});
  // The helper reports a refusal as "0 " and the numeric FileError, so both programs must agree on
  // the enum's values.
  EXPECT_EQ(refused.status(), "0 " + std::to_string(static_cast<int>(FileError::SharingViolation)));
  kvp::closeFile(held.fd);
}

// The opens run while the array is being filled, before the loop checks them. The two folder rows
// reach AccessDenied by different ways on POSIX: opening for writing fails with EISDIR, while
// opening for reading succeeds and is then refused because the folder is not a regular file.
TEST_F(FileTest, OpenAndCreateErrors) {
  struct Case {
    const char* what;
    kvp::OpenResult result;
    FileError expected;
  } cases[] = {
      {"missing file", kvp::openFile(dir_.file("missing.dat"), Access::Read, Share::DenyNone),
       FileError::NotFound},
      {"missing folder", kvp::openFile(dir_.file("nowhere/data.dat"), Access::ReadWrite, Share::DenyNone),
       FileError::NotFound},
      {"empty name", kvp::openFile("", Access::Read, Share::DenyNone), FileError::NotFound},
      {"folder for writing", kvp::openFile(dir_.path(), Access::ReadWrite, Share::DenyNone),
       FileError::AccessDenied},
      {"folder for reading", kvp::openFile(dir_.path(), Access::Read, Share::DenyNone), FileError::AccessDenied},
      {"create existing", kvp::createFileExclusive(path_, Share::DenyNone), FileError::Exists},
      {"create in missing folder", kvp::createFileExclusive(dir_.file("nowhere/new.dat"), Share::DenyNone),
       FileError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result.fd, 0);
    EXPECT_EQ(c.result.error, c.expected);
  }
}

TEST_F(FileTest, ReadOnlyFileRefusesWriting) {
  namespace fs = std::filesystem;
  fs::permissions(dir_.hostFile("data.dat"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Probes whether the permission bits bind this user at all. Append mode opens the file without
  // truncating it, so "abc" survives the probe.
  if (std::ofstream(dir_.hostFile("data.dat"), std::ios::app)) {
    fs::permissions(dir_.hostFile("data.dat"), fs::perms::owner_write, fs::perm_options::add);
    GTEST_SKIP() << "this user may write read-only files (superuser)";
  }
  kvp::OpenResult writing = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone);
  EXPECT_EQ(writing.error, FileError::AccessDenied);
  kvp::OpenResult reading = kvp::openFile(path_, Access::Read, Share::DenyNone);
  // Reading must still work without write permission, sharing lock included, since flock() accepts
  // a read-only descriptor.
  EXPECT_NE(reading.fd, 0);
  EXPECT_FALSE(kvp::isWritable(reading.fd));
  kvp::closeFile(reading.fd);
  fs::permissions(dir_.hostFile("data.dat"), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(FileTest, ExclusiveCreationMakesAnEmptyWritableFile) {
  std::string path = dir_.file("new.dat");
  kvp::OpenResult created = kvp::createFileExclusive(path, Share::DenyReadWrite);
  ASSERT_NE(created.fd, 0);
  EXPECT_TRUE(kvp::isWritable(created.fd));
  EXPECT_EQ(kvp::fileLength(created.fd), 0);
  EXPECT_TRUE(kvp::fileExists(path));
  EXPECT_EQ(kvp::openFile(path, Access::Read, Share::DenyNone).error, FileError::SharingViolation);
  // An open file stays, as Windows keeps a file open without delete sharing.
  EXPECT_FALSE(kvp::removeFile(path));
  // removeFile opens the file anew and asks for an exclusive lock, so a descriptor of this same
  // process blocks it as well; the removal can succeed only after this close.
  ASSERT_TRUE(kvp::closeFile(created.fd));
  EXPECT_TRUE(kvp::removeFile(path));
  EXPECT_FALSE(kvp::fileExists(path));
  EXPECT_FALSE(kvp::removeFile(path));
  EXPECT_FALSE(kvp::fileExists(dir_.path()));  // a folder is no file
}

TEST_F(FileTest, PositionedReadsAndWrites) {
  kvp::OpenResult file = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone);
  ASSERT_NE(file.fd, 0);
  EXPECT_TRUE(kvp::isWritable(file.fd));

  // The blocks do not overlap: "block at 1" fills bytes 1 to 10, and "block at 65535" runs across
  // the 64 KiB boundary. All are written before any is read back, so a write landing in the wrong
  // place can show up in another block.
  const uint64_t offsets[] = {1, 4096, 65535, (1u << 20) + 3};
  for (uint64_t offset : offsets) {
    std::string text = "block at " + std::to_string(offset);
    ASSERT_EQ(kvp::writeAt(file.fd, offset, text.data(), static_cast<uint32_t>(text.size())),
              static_cast<int64_t>(text.size()));
  }
  // The last block starts at 1048579 and has 16 bytes, so the file must be 1048595 bytes long.
  std::string last = "block at " + std::to_string(offsets[3]);
  EXPECT_EQ(kvp::fileLength(file.fd), static_cast<int64_t>(offsets[3] + last.size()));
  for (uint64_t offset : offsets) {
    std::string text = "block at " + std::to_string(offset);
    std::vector<char> back(text.size());
    ASSERT_EQ(kvp::readAt(file.fd, offset, back.data(), static_cast<uint32_t>(back.size())),
              static_cast<int64_t>(back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
  char first[2];
  ASSERT_EQ(kvp::readAt(file.fd, 0, first, 2), 2);
  EXPECT_EQ(first[0], 'a');  // the write at offset 1 left offset 0 alone
  EXPECT_EQ(first[1], 'b');

  char gap[16];
  // Bytes 8192 to 8207 lie between the block that ends before 4109 and the one at 65535. Nothing
  // wrote them, and the host reads such a gap as zeros.
  ASSERT_EQ(kvp::readAt(file.fd, 8192, gap, sizeof gap), 16);
  EXPECT_EQ(std::string(gap, 16), std::string(16, '\0'));

  // Reads at and across the end of the file, and far beyond it: an offset
  // above 4 GiB must not wrap round to the start of the file.
  char tail[64];
  int64_t length = kvp::fileLength(file.fd);
  EXPECT_EQ(kvp::readAt(file.fd, static_cast<uint64_t>(length) - 4, tail, sizeof tail), 4);
  EXPECT_EQ(kvp::readAt(file.fd, static_cast<uint64_t>(length), tail, sizeof tail), 0);
  EXPECT_EQ(kvp::readAt(file.fd, 0x100000000ull, tail, sizeof tail), 0);
  EXPECT_EQ(kvp::readAt(file.fd, 0, tail, 0), 0);
  // The range check refuses this before the host is asked. It compares by subtraction, because
  // offset + length would wrap round to a small number here.
  EXPECT_EQ(kvp::readAt(file.fd, UINT64_MAX - 1, tail, sizeof tail), -1);
  EXPECT_EQ(kvp::writeAt(file.fd, UINT64_MAX - 1, "x", 1), -1);
  // A null buffer is an error only with a non-zero length.
  EXPECT_EQ(kvp::readAt(file.fd, 0, nullptr, 4), -1);

  ASSERT_TRUE(kvp::setFileLength(file.fd, 2));
  EXPECT_EQ(kvp::fileLength(file.fd), 2);
  EXPECT_EQ(kvp::readAt(file.fd, 0, tail, sizeof tail), 2);
  // Growing after the cut to 2 bytes must give zeros, not the old contents; the read below covers
  // the last 16 bytes, 9984 to 9999.
  ASSERT_TRUE(kvp::setFileLength(file.fd, 10000));
  EXPECT_EQ(kvp::fileLength(file.fd), 10000);
  ASSERT_EQ(kvp::readAt(file.fd, 9984, gap, sizeof gap), 16);
  EXPECT_EQ(std::string(gap, 16), std::string(16, '\0'));
  kvp::closeFile(file.fd);
}

// The file itself may be written here; the refusal comes from the access the descriptor was opened
// with, which writeAt and setFileLength check before they call the host.
TEST_F(FileTest, ReadOnlyDescriptorRefusesChanges) {
  kvp::OpenResult file = kvp::openFile(path_, Access::Read, Share::DenyNone);
  ASSERT_NE(file.fd, 0);
  EXPECT_FALSE(kvp::isWritable(file.fd));
  EXPECT_EQ(kvp::writeAt(file.fd, 0, "xyz", 3), -1);
  EXPECT_FALSE(kvp::setFileLength(file.fd, 0));
  char back[3];
  ASSERT_EQ(kvp::readAt(file.fd, 0, back, 3), 3);
  EXPECT_EQ(std::string(back, 3), "abc");
  kvp::closeFile(file.fd);
}

// Every call with a descriptor that names no open file fails cleanly.
void expectBadDescriptor(kvp::FileDesc fd) {
  // The arguments below are valid in themselves, so each failure can only come from the descriptor
  // lookup.
  SCOPED_TRACE("descriptor " + std::to_string(fd));
  char buffer[4] = {};
  EXPECT_EQ(kvp::readAt(fd, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(kvp::writeAt(fd, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(kvp::fileLength(fd), -1);
  EXPECT_FALSE(kvp::setFileLength(fd, 0));
  EXPECT_FALSE(kvp::isWritable(fd));
  EXPECT_EQ(kvp::tryLockRegion(fd, 0x80000100u, 1), kvp::LockResult::Error);
  EXPECT_FALSE(kvp::unlockRegion(fd, 0x80000100u, 1));
  EXPECT_FALSE(kvp::closeFile(fd));
}

TEST_F(FileTest, DescriptorsAreSmallReusedAndChecked) {
  kvp::OpenResult a = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone);
  kvp::OpenResult b = kvp::openFile(path_, Access::Read, Share::DenyNone);
  ASSERT_GT(a.fd, 0);
  ASSERT_GT(b.fd, 0);
  EXPECT_NE(a.fd, b.fd);
  ASSERT_TRUE(kvp::closeFile(a.fd));
  // Must run before the next open, which takes this number again; the calls would then reach a
  // live file and close it.
  expectBadDescriptor(a.fd);  // closed: double close included

  kvp::OpenResult c = kvp::openFile(path_, Access::Read, Share::DenyNone);
  EXPECT_EQ(c.fd, a.fd);  // the freed number comes back
  // The old file was opened for writing and the new one is not, so a stale entry would show here.
  EXPECT_FALSE(kvp::isWritable(c.fd));  // and names the new file, not the old one

  // Tried while b and c are open, so the table is not empty: zero, negative numbers, both ends of
  // int and a number far above those in use.
  for (kvp::FileDesc fd : {0, -1, -2, INT_MIN, INT_MAX, 1 << 20}) expectBadDescriptor(fd);
  kvp::closeFile(b.fd);
  kvp::closeFile(c.fd);
}

// The openers share with DenyNone, as exclusive ones would refuse each other.
TEST_F(FileTest, ThreadsUseTheirOwnDescriptorsAtOnce) {
  // Each thread opens and closes its own descriptors of the same file while
  // the others do, and writes and reads back its own part of the file.
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr uint32_t kPart = 512;
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so no lock is needed; the elements of a vector<int>
  // are separate objects.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::vector<char> mine(kPart, static_cast<char>('A' + t));
      std::vector<char> back(kPart);
      for (int round = 0; round < kRounds; ++round) {
        kvp::OpenResult file = kvp::openFile(path_, Access::ReadWrite, Share::DenyNone);
        // Parts are disjoint: thread 3, for example, owns bytes 5632 to 6143 and fills them with
        // 'D'.
        uint64_t offset = 4096 + static_cast<uint64_t>(t) * kPart;
        bool ok = file.fd > 0 && kvp::writeAt(file.fd, offset, mine.data(), kPart) == kPart &&
                  kvp::readAt(file.fd, offset, back.data(), kPart) == kPart && back == mine &&
                  kvp::closeFile(file.fd);
        if (!ok) ++failures[t];
      }
    });
  }
  // The counts may be read only after the joins, which also make the threads' writes to them
  // visible here.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  kvp::OpenResult file = kvp::openFile(path_, Access::Read, Share::DenyNone);
  ASSERT_NE(file.fd, 0);
  std::vector<char> all(kThreads * kPart);
  // One read over all eight parts, 4096 bytes, through a fresh descriptor: it shows that no
  // thread's last write spilled into a neighbour's part.
  ASSERT_EQ(kvp::readAt(file.fd, 4096, all.data(), static_cast<uint32_t>(all.size())),
            static_cast<int64_t>(all.size()));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::string(all.data() + t * kPart, kPart), std::string(kPart, static_cast<char>('A' + t)));
  }
  kvp::closeFile(file.fd);
}

}  // namespace
