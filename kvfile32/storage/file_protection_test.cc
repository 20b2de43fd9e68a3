// The protection check of the open path, on files the creator protects.
#include <gtest/gtest.h>

#include <string>

#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/open_test_support.h"

namespace kvtest {
namespace {

// Runs a table of protection modes and passwords through the open path and checks what each open
// yields. Each case creates its own file protected with "secret", opens it, then compares the
// handle, the error number, the read-only flag and the presence of a cipher table. Further tests
// damage a protected header and pass passwords to an unprotected file.
enum class Expect { Open, ReadOnly, Refused };

struct ProtectionCase {
  uint8_t mode;
  const char* password;  // null: none given
  Expect expect;
  // Whether the opened file must carry a cipherTable; not compared for refused cases, which have
  // no open file to inspect.
  bool cipher;
};

TEST_F(OpenFixture, ProtectionModesAgainstPasswords) {
  // Modes 0 and 2 refuse a wrong or missing password, while 1 and 3 fall back to read-only; 2 and
  // 3 expect a cipher table once open.
  const ProtectionCase cases[] = {
      {0, "secret", Expect::Open, false},      {0, "wrong!", Expect::Refused, false},
      {0, "secre", Expect::Refused, false},    {0, nullptr, Expect::Refused, false},
      {1, "secret", Expect::Open, false},      {1, "wrong!", Expect::ReadOnly, false},
      {1, nullptr, Expect::ReadOnly, false},   {2, "secret", Expect::Open, true},
      {2, "wrong!", Expect::Refused, false},   {2, nullptr, Expect::Refused, false},
      {3, "secret", Expect::Open, true},       {3, "wrong!", Expect::ReadOnly, true},
      {3, nullptr, Expect::ReadOnly, true},
  };
  int n = 0;
  for (const ProtectionCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " password " + (c.password ? c.password : "(none)"));
    kv::FileLayout layout = smallLayout();
    layout.protection.enabled = true;
    layout.protection.mode = c.mode;
    layout.protection.password = "secret";
    // The counter keeps the files apart and later bounds the reopening loop: 13 cases give p0.dat
    // to p12.dat.
    const std::string path = makeKeyed("p" + std::to_string(n++) + ".dat", layout);
    const int32_t h = open(path, 0, c.password);
    if (c.expect == Expect::Refused) {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(KVK_geterrno(), 31);
      EXPECT_EQ(listedFiles(), 0);
      continue;
    }
    ASSERT_GT(h, 0);
    OpenFile* f = KVK_deffh(h);
    // Stays 1 even for a read-only fallback; that state shows only in kFileReadOnly.
    EXPECT_EQ(f->writable, 1);
    EXPECT_EQ((f->flags & kFileReadOnly) != 0, c.expect == Expect::ReadOnly);
    EXPECT_EQ(f->cipherTable != nullptr, c.cipher);
    // Closing here lets a later refused case expect zero listed files.
    EXPECT_EQ(KVK_close(h), 0);
  }
  // The refused opens left nothing open: every file opens exclusively.
  for (int i = 0; i < n; ++i) {
    const int32_t h = open(dir_.file("p" + std::to_string(i) + ".dat"), kv::kOpenExclusive, "secret");
    EXPECT_GT(h, 0) << i;
    EXPECT_EQ(KVK_close(h), 0);
  }
}

// The check value ties the protection entry to header bytes 232..235: a
// change to either refuses every password.
TEST_F(OpenFixture, ProtectionWithABadCheckValueIsRefused) {
  // Without the damage, mode 1 would open read-only when no password is given; here it must refuse
  // too.
  for (uint8_t mode : {0, 1, 3}) {
    kv::FileLayout layout = smallLayout();
    layout.protection.enabled = true;
    layout.protection.mode = mode;
    layout.protection.password = "pw";
    const std::string path = makeKeyed("bad" + std::to_string(mode) + ".dat", layout);
    const std::vector<uint8_t> input = readFileBytes(path, kv::kHdrProtectionInput, 1);
    ASSERT_EQ(input.size(), 1u);
    // Flipping the lowest bit guarantees a changed byte whatever it held, for example 0x40 becomes
    // 0x41.
    patchFile(path, kv::kHdrProtectionInput, {static_cast<uint8_t>(input[0] ^ 0x01)});
    // The cast gives both list elements one type, which the braced list needs for deduction.
    for (const char* password : {"pw", static_cast<const char*>(nullptr)}) {
      EXPECT_EQ(open(path, 0, password), -1) << int(mode);
      EXPECT_EQ(KVK_geterrno(), 31) << int(mode);
    }
  }
  EXPECT_EQ(listedFiles(), 0);
}

TEST_F(OpenFixture, PasswordsOnUnprotectedFilesAreIgnored) {
  const std::string path = makeKeyed("free.dat");
  const int32_t h = open(path, 0, "anything");
  ASSERT_GT(h, 0);
  EXPECT_EQ(KVK_deffh(h)->flags & kFileReadOnly, 0);
  // A password length without bytes is no password.
  const int32_t h2 = KVK_OpenExt(envHandle_, path.c_str(), nullptr, 5, 0);
  // The first handle is still open, so this open must also succeed beside it.
  EXPECT_GT(h2, 0);
}

}  // namespace
}  // namespace kvtest
