// Field readers and payload cuts of single packets, including packets too short for the field
// they are asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "converter/pes/PesPacket.h"

namespace vsp::converter {
namespace {

using Bytes = std::vector<uint8_t>;

struct SizeCase {
  uint8_t code;
  PictureSize expected;
};

// The sixteen valid codes come first, then codes that fail by either nibble: 0x10 and 0x19 have a
// good standard but sizes 0 and 9, 0x01 and 0x31 a good size but no known standard.
TEST(PictureSizeTest, TableAndCodesOutsideIt) {
  const PictureSize start{720, 480};
  const SizeCase cases[] = {
      {0x11, {720, 480}},
      {0x12, {640, 480}},
      {0x13, {352, 240}},
      {0x14, {320, 240}},
      {0x15, {704, 480}},
      {0x16, {704, 240}},
      {0x17, {224, 160}},
      {0x18, {176, 112}},
      {0x21, {720, 576}},
      {0x22, {640, 576}},
      {0x23, {352, 288}},
      {0x24, {320, 288}},
      {0x25, {704, 576}},
      {0x26, {704, 288}},
      {0x27, {224, 192}},
      {0x28, {176, 144}},
      // Anything else keeps the size it had.
      {0x31, start},
      {0x10, start},
      {0x19, start},
      {0x20, start},
      {0x29, start},
      {0x00, start},
      {0xFF, start},
      {0x01, start},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(LookupPictureSize(c.code, start), c.expected) << std::hex << int(c.code);
  }
  // "Keeps" means the current size, not the default.
  EXPECT_EQ(LookupPictureSize(0x31, {176, 144}), (PictureSize{176, 144}));
}

// A packet of `total` bytes whose H byte (offset 8) is `h`, filled with 0x55 from offset 9.
Bytes VideoPacket(size_t total, uint8_t h, size_t trailingZeros = 0) {
  Bytes p(total, 0x55);
  const Bytes head{0, 0, 1, 0xD0, 0, 0, 0x80, 0x80};
  // Copies only as much of the eight-byte head as fits, so total can be 4 and the packet still
  // ends where the case wants it.
  std::copy(head.begin(), head.begin() + std::ptrdiff_t(std::min(total, head.size())), p.begin());
  if (total > 8) p[8] = h;
  // Zeros go in last and from the end backwards, so 52 of them in a 100-byte packet with H = 39
  // clear exactly the payload, offsets 48 to 99.
  for (size_t i = 0; i < trailingZeros && i < total; ++i) p[total - 1 - i] = 0;
  return p;
}

struct CutCase {
  const char* name;
  Bytes packet;
  PayloadCut expected;
};

// With H = 39 the payload starts at 9 + 39 = 48, so 100 bytes leave 52, and ten trailing zeros
// leave 42.
TEST(VideoPayloadTest, CutsFromHeaderEndToLastNonZeroByte) {
  const CutCase cases[] = {
      {"plain", VideoPacket(100, 39), {48, 52}},
      {"trailingZerosDropped", VideoPacket(100, 39, 10), {48, 42}},
      {"payloadOfOneByte", VideoPacket(49, 39), {48, 1}},
      {"onlyZerosAfterHeader", VideoPacket(100, 39, 52), {0, 0}},
      {"headerEndsAtPacketEnd", VideoPacket(48, 39), {0, 0}},
      {"headerLengthPastPacketEnd", VideoPacket(60, 200), {0, 0}},
      {"noHeaderLengthByte", VideoPacket(8, 0), {0, 0}},
      {"startCodeOnly", VideoPacket(4, 0), {0, 0}},
      {"zeroHeaderLength", VideoPacket(20, 0), {9, 11}},
  };
  for (const CutCase& c : cases) {
    const PayloadCut cut = CutVideoPayload(c.packet.data(), c.packet.size());
    EXPECT_EQ(cut.size, c.expected.size) << c.name;
    // An empty cut is judged by its size alone; its offset carries no meaning.
    if (c.expected.size > 0) {
      EXPECT_EQ(cut.offset, c.expected.offset) << c.name;
    }
  }
}

TEST(AudioPayloadTest, ChunkSizeAndCut) {
  struct Case {
    const char* name;
    Bytes packet;
    int64_t chunkSize;  // of this packet
  };
  // The field l and the real size total are set separately, so a case can pair l = 0 with a packet
  // of any size.
  auto audio = [](uint16_t l, size_t total) {
    Bytes p(total, 0x7E);
    const Bytes head{0, 0, 1, 0xC0, uint8_t(l >> 8), uint8_t(l)};
    std::copy(head.begin(), head.begin() + std::min<size_t>(6, total), p.begin());
    return p;
  };
  const Case cases[] = {
      {"bounded", audio(26 + 800, 32 + 800), 800},
      {"boundedLongestField", audio(0xFFFF, 6 + 0xFFFF), 0xFFFF - 26},
      {"headerOnly", audio(26, 32), 0},
      {"lengthBelowHeader", audio(10, 16), -16},
      // Unbounded: the delivered length stands in for L.
      {"unbounded", audio(0, 32 + 500), 500},
      {"unboundedHeaderOnly", audio(0, 20), -12},
      {"tooShortForLength", audio(0, 4), -28},
  };
  // The expected value comes from L alone when it is set, so 26 + 800 gives 800; with L = 0 it
  // comes from the total, 20 bytes giving 20 - 6 - 26 = -12.
  for (const Case& c : cases) {
    EXPECT_EQ(AudioChunkSize(c.packet.data(), c.packet.size()), c.chunkSize) << c.name;
  }

  // The cut always starts at 32 and never runs past the packet.
  const struct {
    size_t length;
    int64_t chunkSize;
    size_t expected;
  } cuts[] = {{832, 800, 800}, {1032, 800, 800}, {532, 800, 500}, {33, 800, 1},
              {32, 800, 0},    {10, 800, 0},     {832, 0, 0},     {832, -5, 0}};
  // A 532-byte packet has only 500 bytes behind its header and yields those; a 1032-byte one has
  // 1000 but is held to the chunk size of 800.
  for (const auto& c : cuts) {
    const PayloadCut cut = CutAudioPayload(c.length, c.chunkSize);
    EXPECT_EQ(cut.size, c.expected) << c.length << "/" << c.chunkSize;
    if (cut.size > 0) {
      EXPECT_EQ(cut.offset, 32u);
    }
  }
}

TEST(PacketFieldsTest, KindTimestampAndKeyFrames) {
  const struct {
    uint8_t id;
    PacketKind kind;
  } kinds[] = {{0xC0, PacketKind::Audio},      {0xCF, PacketKind::Audio},
               {0xD0, PacketKind::MotionJpeg}, {0xDF, PacketKind::MotionJpeg},
               {0xE0, PacketKind::Mpeg4},      {0xEF, PacketKind::Mpeg4},
               {0xBB, PacketKind::Other},      {0xF0, PacketKind::Other}};
  for (const auto& k : kinds) {
    const Bytes p{0, 0, 1, k.id};
    EXPECT_EQ(KindOf(p.data(), p.size()), k.kind) << std::hex << int(k.id);
    // The same bytes with a stated length of 3 must give Other, since the stream id at offset 3 is
    // then out of reach.
    EXPECT_EQ(KindOf(p.data(), 3), PacketKind::Other);
  }

  // Sixty bytes reach past the picture code at offset 40; the four timestamp bytes differ, so a
  // wrong byte order would show in the value.
  Bytes p = VideoPacket(60, 39);
  p[32] = 0x65;
  p[33] = 0x43;
  p[34] = 0x21;
  p[35] = 0xF0;
  p[40] = 0x26;
  EXPECT_EQ(VideoTimestamp(p.data()), 0x654321F0u);
  EXPECT_EQ(PictureCode(p.data()), 0x26);
  EXPECT_TRUE(HasVideoHeader(41));
  EXPECT_FALSE(HasVideoHeader(40));

  const struct {
    Bytes payload;
    bool key;
  } keys[] = {{{0, 0, 1, 0x00, 0x00, 0x00, 0x01, 0x20}, true},
              {{0, 0, 1, 0xB6, 0x50}, false},
              {{0, 0, 1, 0xB3}, false},
              {{0, 0, 1}, false},
              {{}, false}};
  // The empty payload may have a null data pointer, so the size has to be tested before byte 3 is
  // read.
  for (const auto& k : keys) EXPECT_EQ(IsMpeg4KeyFrame(k.payload.data(), k.payload.size()), k.key);
}

}  // namespace
}  // namespace vsp::converter
