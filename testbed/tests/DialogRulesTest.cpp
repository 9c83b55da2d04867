// The dialog's field rules and report texts, and the dispatch value conversions.
#include <gtest/gtest.h>

#include "testbed/core/ControlMembers.h"
#include "testbed/core/DialogRules.h"
#include "testbed/core/Dispatch.h"
#include "testbed/tests/PrintDispatch.h"

namespace vsp::testbed {
namespace {

// Each text goes through three readers that treat the same input differently. A port outside 1 to
// 65535 falls back to 80, an ID that is negative or unreadable becomes 1 with the flag set, and a
// plain number keeps its sign and falls back to 0. So "65536" gives 80 as a port but 65536 as an
// ID and as a number.
TEST(DialogRulesTest, FieldNumbers) {
  const struct {
    const char* text;
    int32_t httpPort;  // what HttpPort sends
    int32_t id;        // what Channel ID / Stream ID send
    bool idReplaced;   // the ID field is rewritten to "1"
    // Values outside int32_t count as unreadable rather than being clamped: "2147483648" gives 0.
    // The lowest value still reads, and is spelled -2147483647 - 1 because the literal 2147483648
    // does not fit a 32-bit int.
    int32_t number;    // File Time, File Length, multicast ports
  } cases[] = {
      {"80", 80, 80, false, 80},
      {"8080", 8080, 8080, false, 8080},
      {" 81 ", 81, 81, false, 81},
      {"+82", 82, 82, false, 82},
      {"0", 80, 0, false, 0},
      {"-1", 80, 1, true, -1},
      {"-5", 80, 1, true, -5},
      {"abc", 80, 1, true, 0},
      {"", 80, 1, true, 0},
      {"   ", 80, 1, true, 0},
      {"12abc", 80, 1, true, 0},
      {"1 2", 80, 1, true, 0},
      {"-", 80, 1, true, 0},
      {"65535", 65535, 65535, false, 65535},
      {"65536", 80, 65536, false, 65536},
      {"2147483647", 80, 2147483647, false, 2147483647},
      {"2147483648", 80, 1, true, 0},
      {"-2147483648", 80, 1, true, -2147483647 - 1},
      {"99999999999999999999999", 80, 1, true, 0},
      {"0x10", 80, 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("field \"") + c.text + "\"");
    EXPECT_EQ(HttpPortValue(c.text), c.httpPort);
    const IdValue id = IdFieldValue(c.text);
    EXPECT_EQ(id.value, c.id);
    // The value alone cannot tell a fallback from a typed 1, so the flag is checked too.
    EXPECT_EQ(id.replaced, c.idReplaced);
    EXPECT_EQ(NumberFieldValue(c.text), c.number);
  }
}

// A '#' ends a name rather than separating two, so text after the last one is dropped: "A#B" gives
// only "A". An empty name is replaced by its position counted from 1, which is why "##Door#"
// starts with "1" and "2".
TEST(DialogRulesTest, PresetNames) {
  const struct {
    const char* names;
    std::vector<std::string> items;
  } cases[] = {
      {"Home#Gate##", {"Home", "Gate", "3"}},
      {"", {}},
      {"Home", {}},  // no '#': nothing before one
      {"#", {"1"}},
      {"A#B", {"A"}},
      {"##Door#", {"1", "2", "Door"}},
      {"a b#c-d#", {"a b", "c-d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPresetNames(c.names), c.items) << "names \"" << c.names << "\"";
  }
}

TEST(DialogRulesTest, ReportTexts) {
  // The range runs past both ends of the "Connect" states 2 to 5, so -1, 6 and 7 must read "Stop"
  // just as 0 and 1 do.
  for (int32_t state = -1; state <= 7; ++state) {
    const bool none = state >= 2 && state <= 5;
    EXPECT_STREQ(ConnectButtonText(state), none ? "Connect" : "Stop") << "state " << state;
  }

  const struct {
    int32_t status;
    const char* text;  // nullptr: the text stays
  } statuses[] = {
      {0, nullptr},
      {1, "Recording"},
      {2, nullptr},
      {3, "Start"},
      {4, "Stop"},
      {5, "Path Invalid"},
      {6, "File Creation Failed"},
      {7, "File Written Failed"},
      {8, nullptr},
      {-1, nullptr},
  };
  for (const auto& s : statuses) {
    const auto text = RecordStatusText(s.status);
    if (s.text) {
      // This must be an ASSERT, because the next line dereferences text and needs it to hold a
      // value.
      ASSERT_TRUE(text) << "status " << s.status;
      EXPECT_STREQ(*text, s.text);
    } else {
      EXPECT_FALSE(text) << "status " << s.status;
    }
  }

  // Inputs print as eight binary digits with bit 7 first, so 0xA5 reads "10100101". Each output
  // looks at one bit, bit 0 for do1 and bit 1 for do2, where a set bit means "Close". The value -4
  // has both low bits clear, so it reads "Open" twice although it is not zero.
  const struct {
    int32_t inputs, outputs;
    const char *di, *do1, *do2;
  } io[] = {
      {0x00, 0, "00000000", "Open", "Open"},
      {0xA5, 1, "10100101", "Close", "Open"},
      {0x01, 2, "00000001", "Open", "Close"},
      {0x180, 3, "10000000", "Close", "Close"},  // bits above 7 are not shown
      {-1, -4, "11111111", "Open", "Open"},
  };
  for (const auto& c : io) {
    EXPECT_EQ(DigitalInputsText(c.inputs), c.di);
    EXPECT_STREQ(DigitalOutputText(c.outputs, 0), c.do1);
    EXPECT_STREQ(DigitalOutputText(c.outputs, 1), c.do2);
  }
}

TEST(DialogRulesTest, TimeStampNamesHaveNoLeadingZeros) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so tm_mon 0 is January and must come out as
  // 1.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // The pieces are 2024, 1, 2, then 3, 4, 5 after the underscore, each at its natural width, so
  // the length of a name varies with the date and time.
  EXPECT_EQ(TimeStampName(t), "202412_345");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  EXPECT_EQ(TimeStampName(t), "20241231_235958");
  EXPECT_EQ(FormatAddress({127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(FormatAddress({255, 255, 255, 0}), "255.255.255.0");
}

TEST(DispatchTest, ChangeType) {
  // An empty result means the conversion must be refused. Numbers are range checked (40000 exceeds
  // the I2 limit of 32767), and text must be a number to its last character, so "12x" fails. An
  // empty value turns into the zero, empty text or empty reference of the target type, but not
  // into Bytes.
  const struct {
    DispValue from;
    VarType to;
    std::optional<DispValue> result;
  } cases[] = {
      {int32_t(80), VarType::I2, int16_t(80)},
      {int32_t(40000), VarType::I2, std::nullopt},
      {int32_t(-32768), VarType::I2, int16_t(-32768)},
      {int16_t(-5), VarType::I4, int32_t(-5)},
      {true, VarType::I4, int32_t(1)},
      {int32_t(2), VarType::Bool, true},
      {int16_t(0), VarType::Bool, false},
      {"123", VarType::I4, int32_t(123)},
      {"+7", VarType::I2, int16_t(7)},
      {"12x", VarType::I4, std::nullopt},
      {"", VarType::I4, std::nullopt},
      {"99999999999", VarType::I4, std::nullopt},
      {int32_t(42), VarType::Str, "42"},
      {false, VarType::Str, "0"},
      {Bytes{1, 2}, VarType::I4, std::nullopt},
      {"abc", VarType::Bytes, std::nullopt},
      {Bytes{1, 2}, VarType::Ref, DispValue::RefTo(Bytes{1, 2})},
      {DispValue(), VarType::Ref, VarRef{}},
      {DispValue(), VarType::I4, int32_t(0)},
      {DispValue(), VarType::Str, ""},
      {DispValue(), VarType::Bytes, std::nullopt},
      {"x", VarType::Empty, DispValue()},
  };
  for (const auto& c : cases) {
    const auto r = ChangeType(c.from, c.to);
    // Both sides must agree on having a value before either is dereferenced below; a mismatch ends
    // the test here.
    ASSERT_EQ(r.has_value(), c.result.has_value()) << Describe(c.from) << " to " << int(c.to);
    if (r) {
      EXPECT_EQ(*r, *c.result) << Describe(c.from) << " gave " << Describe(*r);
    }
  }
}

TEST(DispatchTest, CoerceArgs) {
  DispStatus status = DispStatus::Ok;
  // The type list sets both how many arguments are needed and what each becomes, so the 32-bit 8
  // comes back as a 16-bit one.
  auto r = CoerceArgs({VarType::Str, VarType::I2}, {"zout", int32_t(8)}, &status);
  ASSERT_TRUE(r);
  EXPECT_EQ(status, DispStatus::Ok);
  EXPECT_EQ((*r)[1], DispValue(int16_t(8)));

  EXPECT_FALSE(CoerceArgs({VarType::Str, VarType::I2}, {"zout"}, &status));
  EXPECT_EQ(status, DispStatus::BadParamCount);
  EXPECT_FALSE(CoerceArgs({VarType::Str, VarType::I2}, {"zout", "fast"}, &status));
  EXPECT_EQ(status, DispStatus::TypeMismatch);
  // A number too large for I2 reports the same status as text that is no number; there is no
  // separate overflow result here.
  EXPECT_FALSE(CoerceArgs({VarType::I2}, {int32_t(70000)}, &status));
  EXPECT_EQ(status, DispStatus::TypeMismatch);
}

}  // namespace
}  // namespace vsp::testbed
