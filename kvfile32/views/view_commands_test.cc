// The texts and blocks that go to the views runtime, built without it.
#include "kvfile32/views/view_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvfile32/byte_order.h"
#include "kvfile32/views/command_block.h"
#include "kvfile32/views/runtime_binding.h"
#include "platform/global_memory.h"

namespace {

TEST(ViewCommandTexts, PrefixCommand) {
  struct Case {
    const char* workDir;
    const char* prefix;
    const char* command;
  } cases[] = {
      {"", "", R"(prefix """\""")"},
      {"C:\\A", "D:\\B", R"(prefix """C:\A\"" ""D:\B\""")"},
      // A backslash already there is not doubled, at a comma or at the end.
      {"C:\\A\\", "D:\\B\\", R"(prefix """C:\A\"" ""D:\B\""")"},
      {"", "D:\\B,E:\\C", R"(prefix """D:\B\"" ""E:\C\""")"},
      // The working folder's comma comes even before an empty prefix.
      {"C:\\A", "", R"(prefix """C:\A\"" ""\""")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::prefixCommand(kv::viewSearchList(c.workDir, c.prefix)), c.command) << c.workDir << "|" << c.prefix;
  }
}

TEST(ViewCommandTexts, LongestFoldersMakeOneWholeCommand) {
  const std::string workDir(255, 'w');
  std::string prefix;
  while (prefix.size() + 10 <= 1023) prefix += "D:\\ABCDEF,";
  prefix.resize(1023, 'p');
  const std::string command = kv::prefixCommand(kv::viewSearchList(workDir, prefix));
  EXPECT_GT(command.size(), workDir.size() + prefix.size());
  EXPECT_EQ(command.compare(0, 10 + workDir.size(), "prefix \"\"\"" + workDir), 0);
  EXPECT_EQ(command.substr(command.size() - 5), "p\\\"\"\"");
}

TEST(ViewCommandTexts, UserAssignment) {
  EXPECT_EQ(kv::userCommand("AB/JOE"), R"(%c$="AB";%u$="JOE")");
  EXPECT_EQ(kv::userCommand("AB\\JOE"), R"(%c$="AB";%u$="JOE")");
  EXPECT_EQ(kv::userCommand("AB"), R"(%c$="AB";%u$="")");
  EXPECT_EQ(kv::userCommand("A\\B/C"), R"(%c$="A\B";%u$="C")");  // "/" first
  EXPECT_EQ(kv::userCommand(""), R"(%c$="";%u$="")");
  EXPECT_TRUE(kv::fitsCommandText("C:\\KVN DATA\\X,D:\\Y"));
  EXPECT_FALSE(kv::fitsCommandText("AB\";SET_PARAM 'XI'"));
  EXPECT_FALSE(kv::fitsCommandText("AB\nJOE"));
}

TEST(ViewRuntimeSearch, CandidatesInOrder) {
  using Candidates = std::vector<std::string>;
  kv::RuntimeSearch search;
  search.runtimeDir = "C:\\RT";
  search.workDir = "C:\\W";
  search.prefix = "D:\\P";
  // A runtime folder is the only place looked at.
  EXPECT_EQ(kv::runtimeCandidates(search, "KVNWIN32.DLL"), Candidates{"C:\\RT\\KVNWIN32.DLL"});
  search.runtimeDir.clear();
  search.prefix = "D:\\P,,E:\\Q\\";
  EXPECT_EQ(kv::runtimeCandidates(search, "KVNWIN32.DLL"),
            (Candidates{"C:\\W\\KVNWIN32.DLL", "D:\\P\\KVNWIN32.DLL", "E:\\Q\\KVNWIN32.DLL", "KVNWIN32.DLL"}));
  // Empty folders are not tried: a runtime at the root is not this one.
  EXPECT_EQ(kv::runtimeCandidates(kv::RuntimeSearch(), "KVNWIN32.DLL"), Candidates{"KVNWIN32.DLL"});
}

TEST(ViewCommandBlock, LayoutOfRequestAndArguments) {
  kv::CommandBlock block;
  const std::string value = "NY";
  kv::startCommand(block, kv::kRequestCallMethod, 7, nullptr);
  EXPECT_TRUE(kv::addIntegerArgument(block, 2));
  EXPECT_TRUE(kv::addIntegerArgument(block, -1));
  EXPECT_TRUE(kv::addTextArgument(block, value.c_str(), 2));
  EXPECT_EQ(kv::getLE32(block.bytes), 3u);
  EXPECT_EQ(kv::getLE32(block.bytes + 4), 7u);
  EXPECT_EQ(kv::getLE32(block.bytes + 8), 0u);
  EXPECT_EQ(kv::getLE32(block.bytes + 32), 3u);
  const uint8_t* a = block.bytes + 36;
  EXPECT_EQ(kv::getLE32(a), 1u);
  EXPECT_EQ(kv::getLE32(a + 12), 2u);
  EXPECT_EQ(kv::getLE32(a + 20 + 12), 0xFFFFFFFFu);
  EXPECT_EQ(kv::getLE32(a + 40), 6u);
  EXPECT_EQ(kv::getLE32(a + 44), 2u);
  const uint64_t address = kv::getLE64(a + 52);
  EXPECT_EQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(address)), value.c_str());
  // Twenty arguments at most; the rest of the block is never written.
  for (int i = 3; i < kv::kMaxCommandArguments; ++i) EXPECT_TRUE(kv::addIntegerArgument(block, i));
  EXPECT_FALSE(kv::addIntegerArgument(block, 99));
  EXPECT_EQ(kv::getLE32(block.bytes + 32), 20u);
}

// Puts a text result into the block as a runtime does.
void putTextResult(kv::CommandBlock& block, const std::string& text, uint32_t claimed) {
  void* memory = kvp::allocateGlobalText(text.size());
  ASSERT_NE(memory, nullptr);
  std::memcpy(memory, text.data(), text.size());
  uint8_t* r = block.bytes + kv::kResultOffset;
  kv::putLE32(r, kv::kValueText);
  kv::putLE32(r + 4, claimed);
  kv::putLE64(r + 12, reinterpret_cast<uintptr_t>(memory));
}

TEST(ViewCommandBlock, ResultsAreCopiedWithinTheRuntimesBlock) {
  kv::CommandBlock block;
  kv::startCommand(block, kv::kRequestGetProperty, 1, nullptr);
  putTextResult(block, "ROW", 3);
  kv::RuntimeResult r = kv::takeResult(block);
  EXPECT_TRUE(r.hasText);
  EXPECT_EQ(r.text, "ROW");
  // Taken once: the block no longer names the freed text.
  EXPECT_FALSE(kv::takeResult(block).hasText);

  // A length that runs past the runtime's block is cut to the block.
  putTextResult(block, std::string(40, 'x'), 0x7FFFFFF0u);
  r = kv::takeResult(block);
  EXPECT_GE(r.text.size(), 40u);
  EXPECT_LT(r.text.size(), 4096u);
  EXPECT_EQ(r.text.substr(0, 40), std::string(40, 'x'));

  kv::startCommand(block, kv::kRequestGetProperty, 1, nullptr);
  kv::putLE32(block.bytes + kv::kResultOffset, kv::kValueInteger3);
  kv::putLE32(block.bytes + kv::kResultOffset + 12, 5);
  r = kv::takeResult(block);
  EXPECT_TRUE(r.isNumber());
  EXPECT_EQ(r.integer, 5);
  EXPECT_FALSE(r.hasText);
}

}  // namespace
