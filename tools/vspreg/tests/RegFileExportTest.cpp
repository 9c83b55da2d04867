/*
 * Checks how registry keys become a .reg file, in three stages that are tested apart: RegFileText
 * builds the text in UTF-8, RegFileBytes turns it into UTF-16, and WriteFileReplacing puts bytes
 * on disk. The text tests compare against exact output or decode it again, since an import must
 * give back the same bytes. The file test works in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/registry/tests/TempRoot.h"
#include "tools/vspreg/RegFileExport.h"

namespace vsp::vspreg {
namespace {

using registry::Value;
using registry::ValueType;

Value V(std::string name, ValueType type, std::vector<uint8_t> data) {
  return {std::move(name), type, std::move(data)};
}

// A string is written in quotes only if reading it back would restore the same bytes; otherwise it
// becomes hex(1). The bytes 61,00 have no terminator, and "a" in quotes would come back as
// 61,00,00,00. Extra NULs, a line break and an unpaired surrogate force hex for the same reason. A
// DWORD of two bytes cannot be dword: either, so it becomes hex(4).
TEST(RegFileExportTest, WritesEveryTypeSoThatItComesBackByteExact) {
  const std::vector<ExportedKey> keys = {
      {"Software\\Test",
       {
           V("", ValueType::Sz, registry::SzData("default")),
           V("Quote\"Back\\", ValueType::Sz, registry::SzData("a\"b\\c")),
           V("Dword", ValueType::Dword, registry::DwordData(0x1F)),
           V("Binary", ValueType::Binary, {0x01, 0xAB}),
           V("Qword", ValueType::Qword, registry::QwordData(0x0102030405060708ull)),
           V("Multi", ValueType::MultiSz, registry::MultiSzData({"a"})),
           V("Expand", ValueType::ExpandSz, registry::SzData("%")),
           V("None", ValueType::None, {}),
           V("NoNul", ValueType::Sz, {'a', 0}),
           V("ThreeNuls", ValueType::Sz, {'a', 0, 0, 0, 0, 0}),
           V("Lines", ValueType::Sz, registry::SzData("a\n")),
           V("Surrogate", ValueType::Sz, {0x00, 0xD8, 0, 0}),
           V("ShortDword", ValueType::Dword, {0x01, 0x02}),
           V("Unknown", static_cast<ValueType>(0x1F), {0xFF}),
       }},
      {"Software\\Test\\Sub", {}},
  };
  // Numbers in hex(b) are stored lowest byte first, which is why 0x0102030405060708 starts with
  // 08. The list holding just "a" takes six bytes: the letter, its terminator and the empty string
  // that ends the list.
  const std::string expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
      "@=\"default\"\r\n"
      "\"Quote\\\"Back\\\\\"=\"a\\\"b\\\\c\"\r\n"
      "\"Dword\"=dword:0000001f\r\n"
      "\"Binary\"=hex:01,ab\r\n"
      "\"Qword\"=hex(b):08,07,06,05,04,03,02,01\r\n"
      "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
      "\"Expand\"=hex(2):25,00,00,00\r\n"
      "\"None\"=hex(0):\r\n"
      "\"NoNul\"=hex(1):61,00\r\n"
      "\"ThreeNuls\"=hex(1):61,00,00,00,00,00\r\n"
      "\"Lines\"=hex(1):61,00,0a,00,00,00\r\n"
      "\"Surrogate\"=hex(1):00,d8,00,00\r\n"
      "\"ShortDword\"=hex(4):01,02\r\n"
      "\"Unknown\"=hex(1f):ff\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Sub]\r\n"
      "\r\n";
  EXPECT_EQ(RegFileText(keys), expected);
}

TEST(RegFileExportTest, LongHexDataIsContinuedWithinEightyColumns) {
  std::vector<uint8_t> data(100);
  // 7 shares no factor with 256, so these 100 bytes all differ and a lost, repeated or swapped
  // byte shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::string text =
      RegFileText({{"K", {V("A rather long value name", ValueType::Binary, data)}}});
  std::istringstream lines(text);
  std::string line, hex;
  bool inValue = false;
  // getline removes the "\n" but leaves the "\r", so even a blank line of the file has one
  // character here, and the column limit is measured after that character is removed.
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    EXPECT_LE(line.size(), 80u) << line;
    if (line.rfind("\"A rather", 0) == 0) {
      inValue = true;
      // The name holds no colon, so the first one ends the "hex:" prefix and the digits start
      // right after it.
      line = line.substr(line.find(':') + 1);
    } else if (inValue) {
      ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
      line = line.substr(2);
    }
    if (!inValue) continue;
    const bool continued = !line.empty() && line.back() == '\\';
    // The backslash must go before the pieces are joined, or it would end up in front of the next
    // pair and stoul would throw. The comma before it stays and keeps the pairs of two lines
    // apart.
    if (continued) line.pop_back();
    hex += line;
    if (!continued) inValue = false;
  }
  std::vector<uint8_t> back;
  std::istringstream bytes(hex);
  for (std::string pair; std::getline(bytes, pair, ',');) {
    back.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  EXPECT_EQ(back, data);
}

// FF FE marks little-endian order. The two UTF-8 bytes C3 A9 are one character, U+00E9, and become
// the single unit E9 00.
TEST(RegFileExportTest, FileIsUtf16WithByteOrderMark) {
  EXPECT_EQ(RegFileBytes("A\r\n\xC3\xA9"),
            (std::vector<uint8_t>{0xFF, 0xFE, 'A', 0, '\r', 0, '\n', 0, 0xE9, 0}));
}

TEST(RegFileExportTest, ReplacesFilesWholeOrNotAtAll) {
  registry::testing::TempRoot dir;
  const auto file = dir.path() / "out.reg";
  const std::vector<uint8_t> first = {1, 2, 3}, second = {4};
  std::string error;
  ASSERT_TRUE(WriteFileReplacing(file, first, &error)) << error;
  // The second content is shorter on purpose: bytes 2 and 3 of the first would remain if the old
  // file were overwritten in place without being cut.
  ASSERT_TRUE(WriteFileReplacing(file, second, &error)) << error;
  EXPECT_EQ(registry::testing::ReadBytes(file), std::vector<char>{4});

  const struct {
    const char* what;
    std::filesystem::path target;
    const char* error;
  } failures[] = {
      {"a directory", dir.path(), "it is a directory"},
      {"a missing directory", dir.path() / "missing" / "x.reg", "No such file or directory"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // Cleared so that a message left by the previous case cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(WriteFileReplacing(f.target, first, &error));
    EXPECT_NE(error.find(f.error), std::string::npos) << error;
  }
  // Nothing but the one good file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace vsp::vspreg
