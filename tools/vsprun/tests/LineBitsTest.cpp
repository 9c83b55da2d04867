// Data bits and parity between termios control flags and the host's words.
#include "tools/vsprun/LineBits.h"

#include <gtest/gtest.h>

namespace vsp::vsprun {
namespace {

struct FlagsCase {
  tcflag_t flags;
  LineBits line;
  std::string_view parityWord;
};

// Every combination a program can ask for, and the control flags it reads back.
const FlagsCase kFlagsCases[] = {
    {CS8, {8, Parity::None}, "none"},
    {CS7 | PARENB, {7, Parity::Even}, "even"},
    {CS7 | PARENB | PARODD, {7, Parity::Odd}, "odd"},
    {CS5 | PARENB | CMSPAR | PARODD, {5, Parity::Mark}, "mark"},
    {CS6 | PARENB | CMSPAR, {6, Parity::Space}, "space"},
};

TEST(LineBitsTest, ControlFlagsBothWays) {
  const tcflag_t others = CREAD | CLOCAL | CSTOPB | CRTSCTS | B9600;
  for (const FlagsCase& c : kFlagsCases) {
    SCOPED_TRACE(c.parityWord);
    EXPECT_EQ(FromControlFlags(c.flags | others), c.line);
    EXPECT_EQ(ParityWord(c.line.parity), c.parityWord);
    // The pty's forced 8N1 (with any stale PARODD/CMSPAR) becomes the port's setting; the
    // other bits stay.
    EXPECT_EQ(WithLineBits(CS8 | PARODD | CMSPAR | others, c.line), c.flags | others);
  }
}

TEST(LineBitsTest, ParityFlagsWithoutParityEnableMeanNone) {
  EXPECT_EQ(FromControlFlags(CS8 | PARODD), (LineBits{8, Parity::None}));
  EXPECT_EQ(FromControlFlags(CS7 | CMSPAR | PARODD), (LineBits{7, Parity::None}));
}

TEST(LineBitsTest, HostLineAnswers) {
  struct Case {
    std::string_view text;
    bool valid;
    LineBits line;
  };
  const Case cases[] = {
      {"line 7 even 1", true, {7, Parity::Even}},
      {"line 8 none 2", true, {8, Parity::None}},
      {"line 5 mark 1.5", true, {5, Parity::Mark}},
      {"line 6 space 1", true, {6, Parity::Space}},
      {"line 8 odd 1", true, {8, Parity::Odd}},
      {"line 9 none 1", false, {}},
      {"line 4 none 1", false, {}},
      {"line 78 none 1", false, {}},
      {"line 8 bad 1", false, {}},
      {"line 8 none 3", false, {}},
      {"line 8 none", false, {}},
      {"line 8 none 1 extra", false, {}},
      {"line 8  none 1", false, {}},
      {"modem 8 none 1", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LineBits line{0, Parity::Space};
    EXPECT_EQ(ParseLineAnswer(c.text, &line), c.valid);
    if (c.valid) {
      EXPECT_EQ(line, c.line);
    }
  }
}

}  // namespace
}  // namespace vsp::vsprun
