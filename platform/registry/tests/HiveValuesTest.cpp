/*
 * Checks how values are stored under a key: bytes and type unchanged, names validated and matched
 * without regard to case, enumeration in the order of first setting, and no mixing between keys.
 * Each test makes its keys through the fixture, writes with SetValue and reads back with
 * QueryValue, EnumValue or ValueNames. The first test also reopens the hive in between, so its
 * reads cannot be answered from the old object's memory.
 */
#include <gtest/gtest.h>

#include "platform/registry/tests/HiveFixture.h"

namespace vsp::registry {
namespace {

using testing::HiveFixture;
using ValuesTest = HiveFixture;

TEST_F(ValuesTest, DataComesBackByteExactWithItsType) {
  std::vector<uint8_t> large(1 << 20);
  // Gives 7, 138, 13 and so on (269 wraps to 13). As 131 is odd, all 256 byte values occur before
  // the pattern repeats, so lost or shifted blocks show up.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 131 + 7);
  // The type is only a label to the hive: text with an odd byte count, a two-byte Dword and an
  // unknown type number must all be stored as given.
  const struct {
    const char* name;
    ValueType type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"Binary2", ValueType::Binary, {0x00, 0xFF}},
      {"BinaryEmpty", ValueType::Binary, {}},
      {"SzEmptyData", ValueType::Sz, {}},
      {"SzOddNoNul", ValueType::Sz, {'a', 0, 'b'}},
      {"SzText", ValueType::Sz, SzData("COM5")},
      {"Expand", ValueType::ExpandSz, SzData("%SystemRoot%\\x")},
      {"Multi", ValueType::MultiSz, MultiSzData({"one", "two"})},
      {"Dword", ValueType::Dword, DwordData(0xC0FFEE01)},
      {"DwordTooShort", ValueType::Dword, {0x01, 0x02}},
      {"Qword", ValueType::Qword, QwordData(0x0102030405060708ull)},
      {"None", ValueType::None, {0, 0, 0}},
      {"UnknownType", static_cast<ValueType>(0xFFFFFFFFu), {1, 0, 2}},
      {"Large", ValueType::Binary, large},
  };
  const KeyId key = Create("Values");
  for (const auto& c : cases) {
    ASSERT_EQ(hive_->SetValue(key, c.name, c.type, c.data), Status::Ok) << c.name;
  }
  // The key id made before reopening stays valid afterwards.
  hive_ = Reopen();
  ASSERT_TRUE(hive_);
  // Counts along with the cases, because enumeration follows the order in which they were set.
  // After the 13 cases it is 13, one past the last value, which must give NoMoreItems.
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value queried;
    ASSERT_EQ(hive_->QueryValue(key, c.name, &queried), Status::Ok);
    EXPECT_EQ(queried.name, c.name);
    EXPECT_EQ(queried.type, c.type);
    EXPECT_EQ(queried.data, c.data);
    Value enumerated;
    ASSERT_EQ(hive_->EnumValue(key, index++, &enumerated), Status::Ok);
    EXPECT_EQ(enumerated.name, c.name);
    EXPECT_EQ(enumerated.type, c.type);
    EXPECT_EQ(enumerated.data, c.data);
  }
  Value value;
  EXPECT_EQ(hive_->EnumValue(key, index, &value), Status::NoMoreItems);
}

TEST_F(ValuesTest, ValueNamesFollowTheirOwnRules) {
  const KeyId key = Create("Names");
  const auto data = DwordData(1);
  // Unlike in key paths, a backslash is an ordinary character here. The embedded NUL needs the
  // explicit length 3, or the string would end after "a".
  const struct {
    const char* what;
    std::string name;
    Status expected;
  } cases[] = {
      {"default value", "", Status::Ok},
      {"backslashes are allowed", "\\Device\\VSPlink5", Status::Ok},
      {"255 characters", std::string(255, 'v'), Status::Ok},
      {"256 characters", std::string(256, 'v'), Status::InvalidName},
      {"invalid UTF-8", "\xC3", Status::InvalidName},
      {"embedded NUL", std::string("a\0b", 3), Status::InvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value value;
    EXPECT_EQ(hive_->SetValue(key, c.name, ValueType::Dword, data), c.expected);
    // A malformed name is reported as InvalidName by every call, not as a value that was not
    // found.
    EXPECT_EQ(hive_->QueryValue(key, c.name, &value),
              c.expected == Status::Ok ? Status::Ok : Status::InvalidName);
    // Deleting returns the same status as setting: Ok for a value that now exists, InvalidName for
    // a name that could never be set.
    EXPECT_EQ(hive_->DeleteValue(key, c.name), c.expected);
    EXPECT_EQ(hive_->QueryValue(key, c.name, &value),
              c.expected == Status::Ok ? Status::NotFound : Status::InvalidName);
  }
  EXPECT_EQ(hive_->DeleteValue(key, "never set"), Status::NotFound);
}

TEST_F(ValuesTest, OverwritingKeepsSpellingAndPlace) {
  const KeyId key = Create("Order");
  for (const char* name : {"Zeta", "alpha", "Mid"}) {
    ASSERT_EQ(hive_->SetValue(key, name, ValueType::Dword, DwordData(1)), Status::Ok);
  }
  // Matches "alpha" despite the case, and replaces its data and type but neither its stored
  // spelling nor its position.
  ASSERT_EQ(hive_->SetValue(key, "ALPHA", ValueType::Sz, SzData("new")), Status::Ok);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
  Value value;
  ASSERT_EQ(hive_->QueryValue(key, "Alpha", &value), Status::Ok);
  EXPECT_EQ(value.name, "alpha");
  EXPECT_EQ(value.type, ValueType::Sz);
  EXPECT_EQ(SzText(value.data), "new");

  // Deleting gives up the place: "Mid" set again comes after "New", which was added in the
  // meantime.
  ASSERT_EQ(hive_->DeleteValue(key, "mid"), Status::Ok);
  ASSERT_EQ(hive_->SetValue(key, "New", ValueType::Dword, DwordData(2)), Status::Ok);
  ASSERT_EQ(hive_->SetValue(key, "Mid", ValueType::Dword, DwordData(3)), Status::Ok);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zeta", "alpha", "New", "Mid"}));
}

TEST_F(ValuesTest, ValuesBelongToTheirKeyOnly) {
  const KeyId a = Create("A");
  const KeyId b = Create("B");
  ASSERT_EQ(hive_->SetValue(a, "Same", ValueType::Dword, DwordData(1)), Status::Ok);
  ASSERT_EQ(hive_->SetValue(b, "Same", ValueType::Dword, DwordData(2)), Status::Ok);
  Value value;
  ASSERT_EQ(hive_->QueryValue(a, "same", &value), Status::Ok);
  EXPECT_EQ(value.data, DwordData(1));
  // Only the value under B may go, although A holds one with the same name.
  ASSERT_EQ(hive_->DeleteValue(b, "SAME"), Status::Ok);
  EXPECT_EQ(hive_->QueryValue(a, "Same", &value), Status::Ok);
  EXPECT_EQ(ValueNames(b), std::vector<std::string>{});
}

}  // namespace
}  // namespace vsp::registry
