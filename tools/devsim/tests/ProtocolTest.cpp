// The byte layouts on their own: frame splitting, baud codes, line control, status reports,
// the greeting and the name service answer.
#include <gtest/gtest.h>

#include "tools/devsim/CommandDevice.h"
#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/Greeting.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim {
namespace {

using testing::Bytes;
using testing::Hex;

// Feeds fixed bytes and values to the protocol functions inside this process, without sockets, and
// compares the results mostly as hex text so that a failure shows the bytes. The tests are mainly
// tables of independent cases, with a null text or a special code standing for invalid input. The
// status report test is different: its steps share one CommandDevice, which remembers line levels
// and hold reasons, so their order matters.
TEST(FrameSplitterTest, CutsFramesFromAnyPiecesAndStopsAtMalformedBytes) {
  Bytes longInit{44, 40, 6, 3, 1, 1, 0, 0, 0, 0};
  // Opcode, length 40, eight fixed bytes and 32 letters: 2 + 40 = 42 bytes, the longest name
  // allowed by the "8 to 40" limit.
  longInit.resize(42, 'A');
  const struct {
    const char* name;
    // Each piece is fed on its own, the way a TCP read may cut the stream. In the "length split"
    // case the last piece holds the final two payload bytes of the first frame and then the whole
    // second one.
    std::vector<Bytes> pieces;
    std::vector<std::string> frames;  // hex of each frame
    const char* malformed;            // part of the error, or nullptr
  } cases[] = {
      {"one frame", {{16, 2, 6, 3}}, {"10 02 06 03"}, nullptr},
      {"two frames in one piece", {{19, 0, 20, 1, 2}}, {"13 00", "14 01 02"}, nullptr},
      {"byte by byte", {{24}, {2}, {0x11}, {0x13}}, {"18 02 11 13"}, nullptr},
      {"length split from opcode",
       {{47}, {4, 0xE8, 3}, {0, 0, 33, 0}},
       {"2F 04 E8 03 00 00", "21 00"},
       nullptr},
      {"tail kept for later", {{48, 1}}, {}, nullptr},
      {"port init with a 32-letter name",
       {Bytes(longInit.begin(), longInit.begin() + 20),
        Bytes(longInit.begin() + 20, longInit.end())},
       {Hex(longInit)},
       nullptr},
      {"unknown opcode", {{19, 0, 99, 0}}, {"13 00"}, "unknown opcode 99"},
      {"device message sent back", {{38, 0x21, 0, 0}}, {}, "unknown opcode 38"},
      {"payload too long", {{16, 3, 6, 3, 0}}, {}, "CMD_BAUD_LINE with payload length 3"},
      {"payload too short", {{17, 2, 0, 0}}, {}, "expected 4"},
      {"computer name too long", {{44, 41}}, {}, "8 to 40"},
      {"zero opcode", {{0}}, {}, "unknown opcode 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSplitter splitter;
    std::vector<std::string> frames;
    std::string error;
    bool malformed = false;
    for (const Bytes& piece : c.pieces) {
      splitter.Feed(piece.data(), piece.size());
      Frame frame;
      FrameSplitter::Result result;
      // One piece may complete several frames or none, so Next is called until it stops returning
      // frames.
      while ((result = splitter.Next(&frame, &error)) == FrameSplitter::Result::Frame) {
        frames.push_back(Hex(frame.Bytes()));
      }
      // Once seen, the malformed result is kept, so a later piece cannot hide it.
      malformed = malformed || result == FrameSplitter::Result::Malformed;
    }
    if (c.malformed) {
      EXPECT_TRUE(malformed);
      EXPECT_NE(error.find(c.malformed), std::string::npos) << error;
      // Nothing after a malformed frame is trusted.
      Frame frame;
      // These bytes form a good frame on their own, as the cases above show, so a Malformed result
      // can only come from the earlier error: the splitter does not recover.
      const Bytes good{19, 0};
      splitter.Feed(good.data(), good.size());
      EXPECT_EQ(splitter.Next(&frame, &error), FrameSplitter::Result::Malformed);
    } else {
      EXPECT_FALSE(malformed) << error;
    }
    // This also runs for the malformed cases: a good frame ahead of the bad bytes, such as "13 00"
    // before opcode 99, must still be delivered.
    EXPECT_EQ(frames, c.frames);
  }
}

TEST(BaudCodeTest, EveryCodeAndRatesWithoutOne) {
  const struct {
    uint32_t baud;
    // 0xFF means that the rate has no code. The codes do not follow the order of the rates: 921600
    // is 13, but 150 is 14.
    uint8_t code;
  } cases[] = {{300, 0},     {600, 1},       {1200, 2},     {2400, 3},  {4800, 4},    {7200, 5},
               {9600, 6},    {19200, 7},     {38400, 8},    {57600, 9}, {115200, 10}, {230400, 11},
               {460800, 12}, {921600, 13},   {150, 14},     {134, 15},  {110, 16},    {75, 17},
               {50, 18},     {250000, 0xFF}, {14400, 0xFF}, {0, 0xFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(BaudToCode(c.baud), c.code);
    // The way back turns 0xFF into 0, which is no valid rate: 14400 gives 0xFF, and 0xFF gives 0,
    // not 14400.
    EXPECT_EQ(BaudFromCode(c.code), c.code == 0xFF ? 0u : c.baud);
  }
  // 18 is the last code in the table, so 19 is the first one past the end.
  EXPECT_EQ(BaudFromCode(19), 0u);
}

TEST(LineControlTest, BitsBothWays) {
  const struct {
    // Bits 0-1 hold the data bits minus 5, bit 2 the longer stop, bits 3-5 the parity. 0x17 is 010
    // 1 11: odd parity, two stop bits, 8 data bits, so "8O2". With 5 data bits the longer stop
    // means 1.5. 0x28, 0x30 and 0x38 use parity values 5 to 7, which do not exist; 0x43 and 0x83
    // set the unused top bits.
    uint8_t byte;
    const char* text;  // nullptr: invalid
  } cases[] = {
      {0x03, "8N1"},   {0x0A, "7E1"},   {0x17, "8O2"},   {0x1B, "8M1"},
      {0x23, "8S1"},   {0x04, "5N1.5"}, {0x28, nullptr}, {0x30, nullptr},
      {0x38, nullptr}, {0x43, nullptr}, {0x83, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    const auto line = DecodeLineControl(c.byte);
    if (!c.text) {
      EXPECT_FALSE(line);
      continue;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(LineControlText(*line), c.text);
    // Encoding must give back the very same byte, so decoding loses nothing.
    EXPECT_EQ(EncodeLineControl(*line), c.byte);
  }
}

TEST(StatusReportTest, ChangeBitsFollowThePreviousLines) {
  CommandDevice device;
  auto report = [&](StatusRequest request) { return Hex(device.MakeStatusReport(request)); };
  StatusRequest ctsOnParity;
  ctsOnParity.cts = true;
  ctsOnParity.parity = true;
  // CTS changed and on, parity error, modem status valid.
  EXPECT_EQ(report(ctsOnParity), "26 21 11 00");
  // The same line state again: no change bit.
  StatusRequest same;
  same.cts = true;
  // The parity bit is gone too, 0x21 to 0x20: an error belongs to one report, while a line level
  // is remembered.
  EXPECT_EQ(report(same), "26 20 10 00");
  StatusRequest lines;
  lines.dsr = true;
  lines.dcd = true;
  lines.ri = true;
  EXPECT_EQ(report(lines), "26 20 BA 00");
  StatusRequest ringEnds;
  ringEnds.ri = false;
  EXPECT_EQ(report(ringEnds), "26 20 B4 00");  // trailing edge of the ring indicator
  StatusRequest errors;
  errors.framing = errors.overrun = errors.rxOverrun = errors.breakSeen = true;
  // noModem clears the valid bit 0x20 and zeroes the modem status byte; the four errors above make
  // up 0x1E.
  errors.noModem = true;
  errors.hold = 0x09;  // CTS and XON
  EXPECT_EQ(report(errors), "26 1E 00 09");
  // Hold reasons stay until changed; the extended flag is bit 7 of b3.
  device.config().extended = true;
  // An empty request still reports the remembered levels, 0xB0, which the report without modem
  // status did not erase. The last byte is 0x80 for extended plus the kept hold reasons 0x09.
  EXPECT_EQ(report(StatusRequest{}), "26 20 B0 89");
}

TEST(GreetingTest, ParsesTheTwelveBytesAndRejectsOthersEarly) {
  // The letters "TARV", the COM number with its low byte first, then zeros.
  EXPECT_EQ(Hex(MakeGreeting(7)), "54 41 52 56 07 00 00 00 00 00 00 00");
  // One byte short of a full greeting: all of it is right so far, so the parser must ask for more
  // instead of refusing.
  Bytes elevenBytes = MakeGreeting(3);
  elevenBytes.pop_back();
  const struct {
    const char* name;
    Bytes bytes;
    // A wrong byte is refused as soon as it is seen, without waiting for all twelve: a single 'X'
    // is enough, and so is a nonzero tenth byte.
    GreetingResult result;
    uint32_t com;
  } cases[] = {
      {"COM7", MakeGreeting(7), GreetingResult::Ok, 7},
      {"COM256", MakeGreeting(256), GreetingResult::Ok, 256},
      {"first letters", {'T', 'A'}, GreetingResult::NeedMore, 0},
      {"eleven bytes", elevenBytes, GreetingResult::NeedMore, 0},
      {"wrong letters", {'T', 'A', 'R', 'X'}, GreetingResult::Malformed, 0},
      {"wrong first byte", {'X'}, GreetingResult::Malformed, 0},
      {"tail not zero", {'T', 'A', 'R', 'V', 1, 0, 0, 0, 0, 1}, GreetingResult::Malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t com = 0;
    std::string error;
    EXPECT_EQ(ParseGreeting(c.bytes.data(), c.bytes.size(), &com, &error), c.result) << error;
    // The number is compared only on success; the 0 in the other rows is a filler.
    if (c.result == GreetingResult::Ok) {
      EXPECT_EQ(com, c.com);
    }
  }
}

TEST(NameAnswerTest, AddressGoesLowByteFirst) {
  const struct {
    // The address is a plain number with its first part in the top byte: 0xC0A80105 goes out as 05
    // 01 A8 C0, after "OK" and two zero bytes.
    uint32_t address;
    const char* bytes;
  } cases[] = {
      {0x7F000005, "4F 4B 00 00 05 00 00 7F"},  // 127.0.0.5
      {0xC0A80105, "4F 4B 00 00 05 01 A8 C0"},  // 192.168.1.5
      {0, "4F 4B 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const auto answer = MakeNameAnswer(c.address);
    EXPECT_EQ(Hex(Bytes(answer.begin(), answer.end())), c.bytes);
  }
}

}  // namespace
}  // namespace vsp::devsim
