// REGEDIT4 text: what is accepted, what is refused (naming the line), and the
// exact bytes written.
#include "platform/registry_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvp::regfile::Tree;

// Reads one text that mixes accepted spellings, then looks each value up through findKey and
// findValue. Keys are looked up without the HKEY_LOCAL_MACHINE prefix that the file carries.
TEST(RegistryFileTest, ReadsWhatAnEditorOrTheRegistryEditorWrites) {
  // LF line ends, comments, blank lines, a default value, every data form,
  // a byte list over two lines, a key written twice and a value twice.
  const std::string text =
      "REGEDIT4\n"
      "; made by hand\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server]\n"
      "\"Port\"=\"3000\"\n"
      "@=\"default\"\n"
      "\"Path\"=\"C:\\\\KVN\\\\\"\n"
      "\"Quote\" = \"a \\\"b\\\"\"\n"
      "\"Count\"=dword:0000001a\n"
      "\"Short\"=dword:FF\n"
      "\"Sz\"=hex(1):41,42,00\n"
      "\"Expand\"=hex(2):25,50,25,00\n"
      "\"Le\"=hex(4):01,02,00,00\n"
      "\"Bin\"=hex:01,02,\\\n"
      "  03,04\n"
      "\"Multi\"=hex(7):41,00,00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\software\\Ostrel Ltd.\\Korvane ODBC Server\\Security]\r\n"
      "\"*/*\"=\"[A][R][*][]\"\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\OSTREL LTD.\\KORVANE ODBC SERVER]\n"
      "\"port\"=\"4000\"\n";
  Tree tree;
  std::string error;
  ASSERT_TRUE(kvp::regfile::parse(text, tree, error)) << error;
  // The key is written twice in different case, and both sections must land in this one key. That
  // is why Port reads "4000", from the last section.
  const kvp::regfile::Key* server = kvp::regfile::findKey(tree, "SOFTWARE\\Ostrel Ltd.\\KORVANE ODBC SERVER");
  ASSERT_NE(server, nullptr);
  auto value = [&](const char* name) { return kvp::regfile::findValue(*server, name); };
  ASSERT_NE(value("PORT"), nullptr);
  EXPECT_EQ(value("Port")->text, "4000");
  EXPECT_EQ(value("Port")->name, "Port");  // the first spelling stays
  EXPECT_EQ(value("")->text, "default");
  EXPECT_EQ(value("Path")->text, "C:\\KVN\\");
  EXPECT_EQ(value("Quote")->text, "a \"b\"");
  EXPECT_EQ(value("Count")->number, 26u);
  // Fewer than eight hex digits are accepted, so FF gives 255.
  EXPECT_EQ(value("Short")->number, 255u);
  // The bytes 41,42,00 are text with its ending zero, which is dropped.
  EXPECT_EQ(value("Sz")->text, "AB");
  EXPECT_EQ(value("Expand")->text, "%P%");
  EXPECT_EQ(value("Le")->type, kvp::RegType::Dword);
  // hex(4) holds a number with its low byte first: 01,02,00,00 gives 0x00000201, or 513.
  EXPECT_EQ(value("Le")->number, 0x201u);
  EXPECT_EQ(value("Bin")->type, kvp::RegType::Other);
  // Data that is neither text nor number is kept as written, with the two lines joined and the
  // indent removed.
  EXPECT_EQ(value("Bin")->raw, "hex:01,02,03,04");
  EXPECT_EQ(value("Multi")->type, kvp::RegType::Other);
  EXPECT_TRUE(kvp::regfile::keyExists(tree, "Software\\Ostrel Ltd."));
  // No section names Software alone; it exists because deeper keys imply it.
  EXPECT_TRUE(kvp::regfile::keyExists(tree, "Software"));
  // A match must end at a whole name, so "Ostrel" does not find "Ostrel Ltd.".
  EXPECT_FALSE(kvp::regfile::keyExists(tree, "Software\\Ostrel"));
  EXPECT_EQ(kvp::regfile::subkeys(tree, "software\\ostrel ltd.\\korvane odbc server").size(), 1u);
}

TEST(RegistryFileTest, DamagedFilesNameTheLine) {
  struct Case {
    const char* text;
    const char* line;  // "line N:" expected at the start of the message
  } cases[] = {
      {"", "line 1:"},
      {"\xEF\xBB\xBFREGEDIT4\r\n", "line 1:"},
      {"Windows Registry Editor Version 5.00\r\n", "line 1:"},
      {"REGEDIT4\r\n\"Port\"=\"1\"\r\n", "line 2:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A\r\n", "line 2:"},
      {"REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n", "line 2:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", "line 2:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Port\"\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Port=\"1\"\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Path\"=\"C:\\DATA\"\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Port\"=\"1\" x\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Port\"=1\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=dword:123456789\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=dword:12g4\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=dword:\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"B\"=hex:1,2\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"B\"=hex(x):01\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"B\"=-\r\n", "line 3:"},
      {"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\nPort=1\r\n", "line 3:"},
  };
  for (const Case& c : cases) {
    std::string text(c.text);
    Tree tree;
    std::string error;
    EXPECT_FALSE(kvp::regfile::parse(text, tree, error)) << text;
    EXPECT_EQ(error.compare(0, std::string(c.line).size(), c.line), 0) << text << " -> " << error;
  }
  const char zero[] = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Port\"=\"1\0\"\r\n";
  Tree tree;
  std::string error;
  EXPECT_FALSE(kvp::regfile::parse(std::string(zero, sizeof zero - 1), tree, error));
  EXPECT_EQ(error.compare(0, 7, "line 4:"), 0) << error;
}

// Builds a tree by hand, checks its bytes, then parses and formats it again. The second text must
// equal the first, so nothing is lost or reordered on the way.
TEST(RegistryFileTest, WritesCrlfWithEscapesAndReadsItBack) {
  Tree tree;
  kvp::regfile::Key& key = kvp::regfile::createKey(tree, "Software\\Ostrel Ltd.\\Korvane ODBC Server");
  kvp::regfile::Value value;
  value.name = "Port";
  value.text = "20222";
  kvp::regfile::setValue(key, value);
  value.name = "Path \"x\"";
  // Backslashes are doubled on writing, while the byte E9 goes out as it is.
  value.text = "C:\\KVN\\\xE9";
  kvp::regfile::setValue(key, value);
  value.name = "";
  // A quoted value must fit on one line, so text with a line break is written as hex(1):
  // 61,0d,0a,62 and an ending 00.
  value.text = "a\r\nb";
  kvp::regfile::setValue(key, value);
  // Starts from a fresh value so that the text set above does not stay in the number.
  value = kvp::regfile::Value();
  value.name = "Start";
  value.type = kvp::RegType::Dword;
  value.number = 0xAB;
  kvp::regfile::setValue(key, value);

  const std::string expected =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Ostrel Ltd.\\Korvane ODBC Server]\r\n"
      "\"Port\"=\"20222\"\r\n"
      "\"Path \\\"x\\\"\"=\"C:\\\\KVN\\\\\xE9\"\r\n"
      "@=hex(1):61,0d,0a,62,00\r\n"
      "\"Start\"=dword:000000ab\r\n"
      "\r\n";
  std::string text = kvp::regfile::format(tree);
  EXPECT_EQ(text, expected);

  Tree again;
  std::string error;
  ASSERT_TRUE(kvp::regfile::parse(text, again, error)) << error;
  EXPECT_EQ(kvp::regfile::format(again), expected);
}

TEST(RegistryFileTest, NamesCompareInWindows1252WithoutCase) {
  EXPECT_TRUE(kvp::regfile::sameName("Korvane ODBC Server", "KORVANE odbc server"));
  EXPECT_TRUE(kvp::regfile::sameName("caf\xE9", "CAF\xC9"));
  // These pairs are not 0x20 apart as ASCII letters are: 9A and 8A differ by 0x10, FF and 9F by
  // 0x60.
  EXPECT_TRUE(kvp::regfile::sameName("\x9A\xFF", "\x8A\x9F"));
  EXPECT_FALSE(kvp::regfile::sameName("\xF7", "\xD7"));  // division and multiplication signs
  EXPECT_FALSE(kvp::regfile::sameName("JOE/ACME", "JOE/ACM"));
  // 5B and 7B differ by 0x20 like a letter pair but are not letters, so clearing that bit would
  // wrongly match them.
  EXPECT_FALSE(kvp::regfile::sameName("[", "{"));
}

}  // namespace
