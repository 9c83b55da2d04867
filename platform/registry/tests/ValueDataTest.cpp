/*
 * Checks the conversions between C++ values and the byte layouts stored in the hive, and the UTF-8
 * and UTF-16 conversions beneath them. No hive is opened: each test runs a table of inputs through
 * pure functions and names the failing row. Encoders must give exact bytes, while decoders must
 * accept any bytes and put U+FFFD where text is malformed.
 */
#include <gtest/gtest.h>

#include "platform/registry/Hive.h"

namespace vsp::registry {
namespace {

using Bytes = std::vector<uint8_t>;

// Text is UTF-16 with the low byte first and a two-byte NUL at the end. U+1F600 becomes the pair
// D83D DE00, stored as 3D D8 00 DE. A list ends each item with a NUL and adds one more; an empty
// item is left out because it would read as the end of the list.
TEST(ValueDataTest, EncodersProduceWindowsLayouts) {
  const struct {
    const char* what;
    Bytes actual;
    Bytes expected;
  } cases[] = {
      {"Sz", SzData("Ab"), {'A', 0, 'b', 0, 0, 0}},
      {"Sz empty", SzData(""), {0, 0}},
      {"Sz non-ASCII", SzData("\xC3\xA9\xE2\x82\xAC"), {0xE9, 0x00, 0xAC, 0x20, 0, 0}},
      {"Sz surrogate pair", SzData("\xF0\x9F\x98\x80"), {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"MultiSz", MultiSzData({"a", "bc"}), {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {"MultiSz empty list", MultiSzData({}), {0, 0}},
      {"MultiSz empty item left out",
       MultiSzData({"a", "", "b"}),
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"Dword", DwordData(0x12345678), {0x78, 0x56, 0x34, 0x12}},
      {"Qword", QwordData(0x0102030405060708ull), {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// SzText stops at the first NUL and MultiSzItems at the first empty item; both also stop at the
// end of the data and ignore an odd last byte. The same bytes can thus give "a" as text and "a",
// "b" as a list.
TEST(ValueDataTest, DecodersAcceptWhateverIsStored) {
  const struct {
    const char* what;
    Bytes data;
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"empty", {}, "", {}},
      {"one odd byte", {'x'}, "", {}},
      {"terminated", {'h', 0, 'i', 0, 0, 0}, "hi", {"hi"}},
      {"unterminated", {'h', 0, 'i', 0}, "hi", {"hi"}},
      {"odd trailing byte", {'h', 0, 'i', 0, 'z'}, "hi", {"hi"}},
      {"list", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "a", {"a", "b"}},
      {"list ends at empty item", {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}, "a", {"a"}},
      {"list without final NUL", {'a', 0, 0, 0, 'b', 0}, "a", {"a", "b"}},
      {"only NULs", {0, 0, 0, 0}, "", {}},
      {"lone surrogate", {0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx", {"\xEF\xBF\xBDx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SzText(c.data), c.text);
    EXPECT_EQ(MultiSzItems(c.data), c.items);
  }
}

TEST(ValueDataTest, MalformedUtf8BecomesReplacementCharacters) {
  // A sequence cut short gives one U+FFFD for the valid part, so E2 82 gives one. Bytes that can
  // never start or continue a valid sequence count singly: after E0 the byte 80 is not allowed, so
  // E0 80 80 gives three. The literal "a\xFF" is split before "b", which would otherwise be read
  // as another hex digit.
  const struct {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ASCII", "COM5", u"COM5"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"invalid byte",
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD"},
      {"truncated then ASCII", "\xE2\x82z", u"\uFFFDz"},
      {"stray continuation", "\x80", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
}

TEST(ValueDataTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  // In "two highs" the first D83D has no partner and is replaced, while the second still pairs
  // with DE00. The NUL row gives explicit lengths because a plain literal would yield an empty
  // string.
  const struct {
    const char* what;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"high at end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {"low alone", std::u16string{char16_t(0xDE00), u'b'},
       "\xEF\xBF\xBD"
       "b"},
      {"two highs", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"NUL kept", std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
}

}  // namespace
}  // namespace vsp::registry
