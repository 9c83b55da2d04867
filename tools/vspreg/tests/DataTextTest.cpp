/*
 * Checks both directions between the text a user types or reads and the raw bytes of a registry
 * value. EncodeData turns text into the bytes its type asks for, or returns false with a message.
 * DisplayData goes the other way and has no way to fail, so bytes that do not fit their type must
 * still come out as some text. The larger tests walk tables, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "tools/vspreg/DataText.h"

namespace vsp::vspreg {
namespace {

using registry::ValueType;
using Bytes = std::vector<uint8_t>;

// An empty separator selects the default, a backslash followed by a zero, so "a\0bc" gives the
// items a and bc. Once "#" is given, "\0" is ordinary text and stays inside its item. The
// separator is counted in characters, not bytes: the euro sign takes three bytes of UTF-8 and
// still splits x from y. Numbers are limited by value, not by digit count, so sixteen hex digits
// that end in ff fit a DWORD.
TEST(DataTextTest, EncodesDataOfEveryWritableType) {
  const struct {
    ValueType type;
    const char* text;
    const char* separator;
    Bytes expected;
  } cases[] = {
      {ValueType::Sz, "COM5", "", registry::SzData("COM5")},
      {ValueType::Sz, "", "", {0, 0}},
      {ValueType::ExpandSz, "%SystemRoot%", "", registry::SzData("%SystemRoot%")},
      {ValueType::MultiSz, "a\\0bc", "", registry::MultiSzData({"a", "bc"})},
      {ValueType::MultiSz, "", "", {0, 0}},
      {ValueType::MultiSz, "a#b", "#", registry::MultiSzData({"a", "b"})},
      {ValueType::MultiSz, "a\\0b", "#", registry::MultiSzData({"a\\0b"})},
      {ValueType::MultiSz, "x\xE2\x82\xACy", "\xE2\x82\xAC", registry::MultiSzData({"x", "y"})},
      {ValueType::Dword, "0", "", registry::DwordData(0)},
      {ValueType::Dword, "4294967295", "", registry::DwordData(0xFFFFFFFF)},
      {ValueType::Dword, "0x10", "", registry::DwordData(16)},
      {ValueType::Dword, "0XfF", "", registry::DwordData(255)},
      {ValueType::Dword, "0x00000000000000ff", "", registry::DwordData(255)},
      {ValueType::Qword, "18446744073709551615", "", registry::QwordData(UINT64_MAX)},
      {ValueType::Qword, "0xFFFFFFFFFFFFFFFF", "", registry::QwordData(UINT64_MAX)},
      {ValueType::Binary, "", "", {}},
      {ValueType::Binary, "00ff10", "", {0x00, 0xFF, 0x10}},
      {ValueType::Binary, "ABcd", "", {0xAB, 0xCD}},
      {ValueType::None, "01", "", {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + TypeName(c.type));
    Bytes data;
    std::string error;
    ASSERT_TRUE(EncodeData(c.type, c.text, c.separator, &data, &error)) << error;
    EXPECT_EQ(data, c.expected);
  }
}

// The number rows sit just past the edge: 4294967296 and 0x100000000 are both 2^32, one more than
// a DWORD holds. Signs, spaces and trailing letters are refused, not skipped. Empty items are
// refused at the start, middle and end of a list, because an empty string is what ends the stored
// list and items after it would be lost.
TEST(DataTextTest, RefusesDataThatDoesNotFitItsType) {
  const struct {
    ValueType type;
    const char* text;
    const char* separator;
    const char* error;
  } cases[] = {
      {ValueType::Dword, "4294967296", "", "from 0 to 4294967295, decimal or 0x hex"},
      {ValueType::Dword, "-1", "", "Invalid data \"-1\" for REG_DWORD"},
      {ValueType::Dword, "+1", "", "for REG_DWORD"},
      {ValueType::Dword, " 1", "", "for REG_DWORD"},
      {ValueType::Dword, "1 ", "", "for REG_DWORD"},
      {ValueType::Dword, "0x", "", "for REG_DWORD"},
      {ValueType::Dword, "0x100000000", "", "for REG_DWORD"},
      {ValueType::Dword, "12a", "", "for REG_DWORD"},
      {ValueType::Dword, "", "", "for REG_DWORD"},
      {ValueType::Qword, "18446744073709551616", "", "from 0 to 18446744073709551615"},
      {ValueType::Qword, "0x1FFFFFFFFFFFFFFFF", "", "for REG_QWORD"},
      {ValueType::Binary, "abc", "", "hex digits in pairs"},
      {ValueType::Binary, "zz", "", "hex digits in pairs"},
      {ValueType::Binary, "0x01", "", "for REG_BINARY"},
      {ValueType::None, "g0", "", "for REG_NONE"},
      {ValueType::MultiSz, "a\\0\\0b", "", "cannot hold empty items"},
      {ValueType::MultiSz, "a\\0", "", "cannot hold empty items"},
      {ValueType::MultiSz, "\\0a", "", "cannot hold empty items"},
      {ValueType::MultiSz, "a##b", "##", "must be one character"},
      {ValueType::MultiSz, "a", "\xFF", "must be one character"},
      {ValueType::Sz, "bad\xFF", "", "not valid UTF-8"},
      {ValueType::MultiSz, "bad\xC3", "", "not valid UTF-8"},
      {static_cast<ValueType>(5), "1", "", "cannot be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + TypeName(c.type));
    // A marker byte that has to survive: a refused call leaves the caller's data as it was,
    // neither cleared nor half filled.
    Bytes data = {0x55};
    std::string error;
    EXPECT_FALSE(EncodeData(c.type, c.text, c.separator, &data, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(data, Bytes{0x55});
  }
}

// Parsing ignores case but needs the REG_ prefix. A type number that has no name is shown in hex.
TEST(DataTextTest, TypeNames) {
  EXPECT_EQ(ParseTypeName("reg_multi_sz"), ValueType::MultiSz);
  EXPECT_EQ(ParseTypeName("REG_QWORD"), ValueType::Qword);
  EXPECT_EQ(ParseTypeName("REG_LINK"), std::nullopt);  // shown, never written
  EXPECT_EQ(ParseTypeName("SZ"), std::nullopt);
  EXPECT_EQ(TypeName(static_cast<ValueType>(6)), "REG_LINK");
  EXPECT_EQ(TypeName(static_cast<ValueType>(0x1F)), "0x1F");
}

// Numbers are shown as numbers only when the size is right: a DWORD of two bytes falls back to a
// plain hex dump, 0102. A control character becomes one question mark, so ESC is masked while its
// "[31m" stays visible, and U+009B, two bytes in UTF-8, also gives just one. The odd last byte of
// {'o', 0, 'd'} is half a UTF-16 unit and is dropped.
TEST(DataTextTest, ShowsStoredDataWhateverItsShape) {
  const struct {
    ValueType type;
    Bytes data;
    const char* shown;
  } cases[] = {
      {ValueType::Sz, registry::SzData("COM5"), "COM5"},
      {ValueType::Sz, registry::SzData("a\nb\x1B[31m"), "a?b?[31m"},
      {ValueType::Sz, registry::SzData("x\xC2\x9By\xC3\xA9"), "x?y\xC3\xA9"},
      {ValueType::Sz, {'o', 0, 'd'}, "o"},
      {ValueType::ExpandSz, registry::SzData("%Path%"), "%Path%"},
      {ValueType::MultiSz, registry::MultiSzData({"a", "b"}), "a\\0b"},
      {ValueType::MultiSz, {}, ""},
      {ValueType::Dword, registry::DwordData(0x1F), "0x1f"},
      {ValueType::Dword, {0x01, 0x02}, "0102"},
      {ValueType::Qword, registry::QwordData(0x100000000ull), "0x100000000"},
      {ValueType::Qword, {1, 2, 3}, "010203"},
      {ValueType::Binary, {0xAB, 0x01}, "AB01"},
      {ValueType::None, {}, ""},
      {static_cast<ValueType>(0x1F), {0x01}, "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayData(c.type, c.data), c.shown) << TypeName(c.type) << " " << c.shown;
  }
  EXPECT_EQ(DisplayValueName(""), "(Default)");
  EXPECT_EQ(DisplayValueName("a\tb"), "a?b");
}

}  // namespace
}  // namespace vsp::vspreg
