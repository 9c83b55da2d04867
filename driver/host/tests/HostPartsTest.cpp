#include <gtest/gtest.h>

#include "driver/host/EventLogFile.h"
#include "driver/host/Options.h"
#include "driver/host/SystemKeys.h"

namespace vsplink::host {
namespace {

struct OptionsCase {
  std::vector<std::string> args;
  bool valid;
  std::string root;
  std::string devDir;
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, Parse) {
  const OptionsCase& c = GetParam();
  setenv("VSPLINK_ROOT", "/env/root", 1);
  std::string error;
  const auto options = ParseOptions(c.args, &error);
  unsetenv("VSPLINK_ROOT");
  ASSERT_EQ(options.has_value(), c.valid) << error;
  if (!c.valid) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(options->root, c.root);
  EXPECT_EQ(options->devDir, c.devDir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(OptionsCase{{}, true, "/env/root", "/dev"},
                      OptionsCase{{"--root", "/r", "--dev-dir", "/d"}, true, "/r", "/d"},
                      OptionsCase{{"--root"}, false, "", ""},
                      OptionsCase{{"--root", ""}, false, "", ""},
                      OptionsCase{{"--dev-dir"}, false, "", ""},
                      OptionsCase{{"--verbose"}, false, "", ""},
                      OptionsCase{{"/r"}, false, "", ""}));

TEST(ComputerNameTest, FirstLabelAtMostFifteenCharacters) {
  EXPECT_EQ(ComputerNameFromHostName("PC-01"), "PC-01");
  EXPECT_EQ(ComputerNameFromHostName("build7.example.org"), "build7");
  EXPECT_EQ(ComputerNameFromHostName("a-very-long-host-name-indeed"), "a-very-long-hos");
  EXPECT_EQ(ComputerNameFromHostName(""), "");
}

TEST(EventTextTest, InsertionStringsAreFilledIn) {
  ErrorLogRecord record;
  record.objectName = u"\\Device\\VSPlink12";
  record.errorCode = static_cast<NTSTATUS>(0x80070019);
  record.strings = {u"\\Device\\VSPlink12"};
  EXPECT_EQ(RenderEventText(record), "Unable to create the symbolic link for \\Device\\VSPlink12.");
  EXPECT_STREQ(SeverityName(record.errorCode), "warning");

  record.errorCode = static_cast<NTSTATUS>(0x40070011);
  record.strings = {u"A", u"B"};
  EXPECT_EQ(RenderEventText(record), "Tarv Serivo Family (A) (B) ???.");
  record.strings.clear();  // missing strings stay empty
  EXPECT_EQ(RenderEventText(record), "Tarv Serivo Family () () ???.");
  EXPECT_STREQ(SeverityName(record.errorCode), "information");

  record.errorCode = static_cast<NTSTATUS>(0xC0070099);
  EXPECT_EQ(RenderEventText(record), "(no message for this code)");
}

}  // namespace
}  // namespace vsplink::host
