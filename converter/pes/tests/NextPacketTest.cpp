// The packet scanner over real files: where packets start and end, what is skipped, where the
// file position is left, and the bounds that keep malformed recordings inside the buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "converter/pes/NextPacket.h"

namespace vsp::converter {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A packet: start code with `id`, length field `l`, then `body`.
Bytes Pkt(uint8_t id, uint16_t l, const Bytes& body) {
  Bytes p{0, 0, 1, id, uint8_t(l >> 8), uint8_t(l)};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
Bytes Bounded(uint8_t id, const Bytes& body) {
  return Pkt(id, uint16_t(body.size()), body);
}
Bytes Unbounded(uint8_t id, const Bytes& body) {
  return Pkt(id, 0, body);
}
Bytes Fill(size_t n, uint8_t value) {
  return Bytes(n, value);
}
// `n` bytes of data that hold no start-code prefix.
Bytes Data(size_t n, uint8_t seed = 0x11) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x20 + (seed + i) % 0xC0);
  return b;
}

struct Delivered {
  Bytes bytes;
  long positionAfter;
};

struct ScanResult {
  std::vector<Delivered> packets;
  uint32_t oversized = 0;
  uint32_t cutShort = 0;
};

ScanResult ScanAll(const Bytes& content) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
  std::rewind(f);
  PacketBuffer buffer;
  ScanResult result;
  size_t length = 0;
  while (NextPacket(f, buffer, length) == 1) {
    result.packets.push_back({Bytes(buffer.data(), buffer.data() + length), std::ftell(f)});
    if (result.packets.size() > 1000) break;
  }
  EXPECT_FALSE(std::ferror(f));
  result.oversized = buffer.oversized;
  result.cutShort = buffer.cutShort;
  std::fclose(f);
  return result;
}

struct ScanCase {
  const char* name;
  Bytes file;
  std::vector<Bytes> packets;   // delivered packets, in order
  std::vector<long> positions;  // file position after each delivery
  uint32_t cutShort = 0;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, DeliversThePacketsAndLeavesTheFileWhereTheNextOneStarts) {
  const ScanCase& c = GetParam();
  const ScanResult r = ScanAll(c.file);
  ASSERT_EQ(r.packets.size(), c.packets.size());
  for (size_t i = 0; i < c.packets.size(); ++i) {
    EXPECT_EQ(r.packets[i].bytes, c.packets[i]) << "packet " << i;
    EXPECT_EQ(r.packets[i].positionAfter, c.positions[i]) << "packet " << i;
  }
  EXPECT_EQ(r.cutShort, c.cutShort);
  EXPECT_EQ(r.oversized, 0u);
}

const Bytes kA = Bounded(0xC0, Data(40));
const Bytes kV = Bounded(0xD0, Data(60, 3));
const Bytes kU = Unbounded(0xE0, Data(50, 5));
// A body holding start codes of every sort, read whole because of its length field.
const Bytes kBodyWithStarts =
    Cat({Data(5), {0, 0, 1, 0xC0}, Data(20), {0, 0, 1, 0xE0, 0, 0}, Data(30), {0, 0, 1}});

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTest,
    ::testing::Values(
        ScanCase{"Empty", {}, {}, {}}, ScanCase{"OnlyGarbage", Data(100), {}, {}},
        ScanCase{"GarbageBeforeFirstPacket",
                 Cat({Data(17), kA, kV}),
                 {kA, kV},
                 {long(17 + kA.size()), long(17 + kA.size() + kV.size())}},
        ScanCase{"GarbageBetweenPackets",
                 Cat({kA, Data(9), {0, 0, 1, 0xBA, 0x44}, kV}),
                 {kA, kV},
                 {long(kA.size()), long(kA.size() + 14 + kV.size())}},
        // 00 00 00 01 C0: the packet starts at the second zero.
        ScanCase{"ExtraZeroBeforeStartCode", Cat({{0}, kA}), {kA}, {long(1 + kA.size())}},
        ScanCase{"BoundedBodyHoldingStartCodesIsNotRescanned",
                 Cat({Bounded(0xD0, kBodyWithStarts), kA}),
                 {Bounded(0xD0, kBodyWithStarts), kA},
                 {long(6 + kBodyWithStarts.size()), long(6 + kBodyWithStarts.size() + kA.size())}},
        ScanCase{"UnboundedEndsAtNextStartCode",
                 Cat({kU, kA}),
                 {kU, kA},
                 {long(kU.size()), long(kU.size() + kA.size())}},
        ScanCase{"UnboundedAtEndOfFileIsComplete",
                 Cat({kA, kU}),
                 {kA, kU},
                 {long(kA.size()), long(kA.size() + kU.size())}},
        // Body offset b is packet offset b + 6: a start code at packet offset 32 is data, one at
        // 33 ends the packet.
        ScanCase{"UnboundedStartCodeAtOffset32IsData",
                 Unbounded(0xD0, Cat({Data(26), {0, 0, 1, 0xC0, 0, 0}, Data(28)})),
                 {Unbounded(0xD0, Cat({Data(26), {0, 0, 1, 0xC0, 0, 0}, Data(28)}))},
                 {66}},
        ScanCase{"UnboundedStartCodeAtOffset33EndsIt",
                 Unbounded(0xD0, Cat({Data(27), {0, 0, 1, 0xC0, 0, 0}, Data(27)})),
                 {Unbounded(0xD0, Data(27)), Unbounded(0xC0, Data(27))},
                 {33, 66}},
        // Start codes with ids of 0xBA or less (MPEG-4's VOP, pack headers) never split.
        ScanCase{"UnboundedKeepsLowStartCodes",
                 Cat({Unbounded(0xE0, Cat({Data(40),
                                           {0, 0, 1, 0xB6},
                                           Data(8),
                                           {0, 0, 1, 0xBA},
                                           Data(8),
                                           {0, 0, 1, 0x00},
                                           Data(4)})),
                      kA}),
                 {Unbounded(0xE0, Cat({Data(40),
                                       {0, 0, 1, 0xB6},
                                       Data(8),
                                       {0, 0, 1, 0xBA},
                                       Data(8),
                                       {0, 0, 1, 0x00},
                                       Data(4)})),
                  kA},
                 {long(6 + 72), long(6 + 72 + kA.size())}},
        // An id of 0xBB is a packet start (a packet its users ignore).
        ScanCase{"UnboundedEndsAtIdBB",
                 Cat({kU, Bounded(0xBB, Data(3))}),
                 {kU, Bounded(0xBB, Data(3))},
                 {long(kU.size()), long(kU.size() + 9)}},
        ScanCase{"UnboundedFollowedByUnbounded",
                 Cat({kU, kU}),
                 {kU, kU},
                 {long(kU.size()), long(2 * kU.size())}},
        // Zeros at the end of an unbounded packet stay part of it.
        ScanCase{"UnboundedWithTrailingZerosBeforeNext",
                 Cat({Unbounded(0xD0, Cat({Data(40), Fill(7, 0)})), kA}),
                 {Unbounded(0xD0, Cat({Data(40), Fill(7, 0)})), kA},
                 {53, long(53 + kA.size())}},
        // A start code right at the end: the tiny packet runs to the end of the file.
        ScanCase{"StartCodeAtEndOfFile",
                 Cat({kA, {0, 0, 1, 0xE0, 0x00}}),
                 {kA, {0, 0, 1, 0xE0, 0x00}},
                 {long(kA.size()), long(kA.size() + 5)}},
        ScanCase{"PrefixWithoutIdAtEnd", Cat({kA, {0, 0, 1}}), {kA}, {long(kA.size())}},
        // A length field that promises more than the file holds: the cut packet is skipped.
        ScanCase{
            "BoundedBodyCutShort", Cat({kA, Pkt(0xD0, 100, Data(30))}), {kA}, {long(kA.size())}, 1},
        ScanCase{"LengthFieldCutOff",
                 Cat({kA, {0, 0, 1, 0xC0, 0x00}}),
                 {kA, {0, 0, 1, 0xC0, 0x00}},
                 {long(kA.size()), long(kA.size() + 5)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextPacketTest, LongestBoundedPacketFitsTheInitialBuffer) {
  const Bytes big = Bounded(0xD0, Data(0xFFFF));
  const ScanResult r = ScanAll(Cat({big, kA}));
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].bytes, big);
  EXPECT_EQ(r.packets[1].bytes, kA);
}

TEST(NextPacketTest, UnboundedPacketLongerThanInitialBufferMakesItGrow) {
  const Bytes big = Unbounded(0xD0, Data(3 * PacketBuffer::kInitialSize + 7));
  const ScanResult r = ScanAll(Cat({big, kA, big}));
  ASSERT_EQ(r.packets.size(), 3u);
  EXPECT_EQ(r.packets[0].bytes, big);
  EXPECT_EQ(r.packets[1].bytes, kA);
  EXPECT_EQ(r.packets[2].bytes, big);
}

TEST(NextPacketTest, UnboundedPacketBeyondTheBoundIsSkippedWhole) {
  const Bytes huge = Unbounded(0xD0, Data(PacketBuffer::kMaxPacketSize + 100));
  const Bytes justFits = Unbounded(0xD0, Data(PacketBuffer::kMaxPacketSize - 6));
  // In the middle of the file, at its end, and one that just fits.
  const ScanResult r = ScanAll(Cat({kA, huge, kV, justFits, kA, huge}));
  ASSERT_EQ(r.packets.size(), 4u);
  EXPECT_EQ(r.packets[0].bytes, kA);
  EXPECT_EQ(r.packets[1].bytes, kV);
  EXPECT_EQ(r.packets[2].bytes.size(), justFits.size());
  EXPECT_EQ(r.packets[3].bytes, kA);
  EXPECT_EQ(r.oversized, 2u);
}

TEST(NextPacketTest, ReusedBufferKeepsItsGrownSize) {
  PacketBuffer buffer;
  EXPECT_EQ(buffer.capacity(), PacketBuffer::kInitialSize);
  size_t keep = 10;
  std::fill(buffer.data(), buffer.data() + keep, uint8_t(0x5A));
  while (buffer.Grow(keep)) {
  }
  EXPECT_EQ(buffer.capacity(), PacketBuffer::kMaxPacketSize);
  EXPECT_EQ(buffer.data()[keep - 1], 0x5A);
}

}  // namespace
}  // namespace vsp::converter
