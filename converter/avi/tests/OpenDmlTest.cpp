// The choice between the AVI 1.0 and the OpenDML layout, and the OpenDML layout itself: RIFF
// boundaries, the idx1 of the first RIFF, the standard and super indexes, and the limits that
// still truncate. Files are read back with the independent parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "converter/avi/PesToAvi.h"
#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using testgen::AviInfo;
using testgen::Bytes;

uint64_t Fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

Bytes VideoPkt(size_t size, int seed, bool mpeg4, bool key = true) {
  Bytes p(size);
  for (size_t k = 0; k < size; ++k) p[k] = uint8_t(1 + (k * 7 + size_t(seed)) % 250);
  if (size >= 4) p[0] = 0, p[1] = 0, p[2] = 1, p[3] = key ? 0x00 : 0xB6;
  testgen::VideoPacket how;
  how.streamId = mpeg4 ? 0xE0 : 0xD0;
  return testgen::RecordingBuilder().Video(p, how).bytes();
}
Bytes AudioPkt(size_t samples, int seed) {
  Bytes s(samples);
  for (size_t k = 0; k < samples; ++k) s[k] = uint8_t(k * 13 + size_t(seed));
  return testgen::RecordingBuilder().Audio(s).bytes();
}

class OpenDmlTest : public ::testing::Test {
 protected:
  AviInfo Read(const fs::path& path) {
    std::string error;
    auto info = testgen::InspectAvi(testgen::ReadFile(path), &error);
    EXPECT_TRUE(info.has_value()) << error;
    return info.value_or(AviInfo{});
  }
  int32_t Add(AVI_TRACK& t, const Bytes& packet) {
    return conv.AddPacket(t, packet.data(), packet.size());
  }

  testgen::TempDir dir;
  fs::path out = dir / "rec.avi";
  CPesToAvi conv{1, 1};
};

// --- the AVI 1.0 limit ----------------------------------------------------------------------

// Sixty video frames of varying, partly odd sizes and sixty audio packets, some short. The
// hashes are those of the files the AVI 1.0 writer wrote before OpenDML existed.
struct Avi1Case {
  const char* name;
  bool video, audio, mpeg4;
  size_t size;
  uint64_t hash;
};
void PrintTo(const Avi1Case& c, std::ostream* os) {
  *os << c.name;
}

class Avi1LimitTest : public OpenDmlTest, public ::testing::WithParamInterface<Avi1Case> {
 protected:
  // Writes the file with the given plan and file size limit; the chunks stored.
  size_t WriteFile(const AviPlan& plan, int64_t fileSize) {
    const Avi1Case& c = GetParam();
    TrackTable t;
    t[0].videoEnabled = c.video;
    t[0].audioEnabled = c.audio;
    t[0].codec = c.mpeg4 ? kCodecMpeg4 : kCodecMotionJpeg;
    t[0].audioChunkSize = 801;
    t[0].width = 352;
    t[0].height = 288;
    t[0].plan = plan;
    conv.SetFileSizeLimit(fileSize);
    EXPECT_EQ(conv.Begin(t, out.string()), kTrackOk);
    size_t stored = 0;
    for (int i = 0; i < 60; ++i) {
      const Bytes v = VideoPkt(500 + 37 * size_t(i) % 1300, i, c.mpeg4, i % 5 == 0);
      const Bytes a = AudioPkt(801 - (i % 7 == 3 ? 300 : 0), i);
      stored += Add(t[0], v) == kTrackOk;
      stored += Add(t[0], a) == kTrackOk;
    }
    conv.SetDuration(2);
    EXPECT_EQ(conv.Finish(t), kTrackOk);
    return stored;
  }
  AviPlan Plan() const {
    const Avi1Case& c = GetParam();
    AviPlan plan;
    for (int i = 0; c.video && i < 60; ++i) plan.Add(500 + 37 * size_t(i) % 1300);
    if (c.audio) plan.Add(801, 60);
    return plan;
  }
};

TEST_P(Avi1LimitTest, JustUnderIsTheAvi1FileAndJustOverIsOpenDml) {
  const Avi1Case& c = GetParam();
  const size_t chunks = size_t(c.video) * 60 + size_t(c.audio) * 60;

  // Without a plan: the AVI 1.0 file as it always was. The smallest limit that holds it whole
  // leaves room for 4 closing zero bytes, whatever the file has.
  EXPECT_EQ(WriteFile({}, kMaxAviFileSize), chunks);
  Bytes file = testgen::ReadFile(out);
  EXPECT_EQ(file.size(), c.size);
  EXPECT_EQ(Fnv1a(file), c.hash);
  const int64_t room = int64_t(c.size + 4 - Read(out).closingZeros);

  // With a plan that fits that limit exactly: the same file.
  EXPECT_EQ(WriteFile(Plan(), room), chunks);
  file = testgen::ReadFile(out);
  EXPECT_EQ(file.size(), c.size);
  EXPECT_EQ(Fnv1a(file), c.hash);
  EXPECT_FALSE(Read(out).dmlhFrames.has_value());

  // One byte less room: OpenDML, holding every chunk.
  EXPECT_EQ(WriteFile(Plan(), room - 1), chunks);
  const AviInfo info = Read(out);
  const uint32_t frames = 60;  // video frames, or audio chunks without video
  ASSERT_TRUE(info.dmlhFrames.has_value());
  EXPECT_EQ(*info.dmlhFrames, frames);
  EXPECT_EQ(info.avih[4], frames);
  EXPECT_EQ(info.riffSizes.size(), 1u);
  EXPECT_EQ(info.chunks.size(), chunks);
  EXPECT_EQ(info.index.size(), chunks);
  for (const auto& s : info.streams) {
    EXPECT_TRUE(s.hasSuperIndex);
    EXPECT_EQ(s.indexedChunks.size(), 60u);
    EXPECT_EQ(s.superIndexCapacity, kSuperIndexEntries);
    EXPECT_EQ(s.superDurations, std::vector<uint32_t>{s.type == "auds" ? 60u * 801 : 60u});
  }
  // MPEG-4 key frames are marked in both indexes.
  if (c.video && c.mpeg4) {
    const auto& v = info.streams[0];
    for (size_t i = 0; i < v.indexedKeys.size(); ++i) EXPECT_EQ(v.indexedKeys[i], i % 5 == 0) << i;
    for (size_t i = 0; i < info.index.size(); ++i) {
      EXPECT_EQ(info.index[i].flags, i % 5 == 0 ? 16u : 0u) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Avi1LimitTest,
    ::testing::Values(Avi1Case{"VideoAudioMjpeg", true, true, false, 115656, 0x9caddf071e60aedfull},
                      Avi1Case{"VideoOnlyMpeg4", true, false, true, 65996, 0x964b1ffdf3d05480ull},
                      Avi1Case{"AudioOnly", false, true, false, 49772, 0x676ff7d96f441763ull}),
    [](const auto& info) { return std::string(info.param.name); });

// --- RIFF boundaries --------------------------------------------------------------------------

// Video only, 1000-byte payloads (1008 bytes a chunk). The first RIFF is the OpenDML header
// (576 bytes with 4 super index entries, 16 bytes less for each entry fewer), the movi list header,
// k chunks, its standard index (32 + 8k) and idx1 (8 + 16k): 628 + 1032k bytes. An AVIX RIFF is 24
// + 1008k + 32 + 8k = 56 + 1016k bytes.
struct RiffCase {
  const char* name;
  int chunks;
  int64_t riffSize;
  uint32_t stdEntries, superEntries;
  std::vector<size_t> perRiff;  // chunks in each RIFF
  size_t stdIndexes;            // ix00 chunks written
  AviLimit limit;               // why the last chunks were refused, if they were
};
void PrintTo(const RiffCase& c, std::ostream* os) {
  *os << c.name;
}

class RiffBoundaryTest : public OpenDmlTest, public ::testing::WithParamInterface<RiffCase> {};

TEST_P(RiffBoundaryTest, ChunksIndexesAndSizes) {
  const RiffCase& c = GetParam();
  AviLimits limits;
  limits.fileSize = 0;  // always OpenDML
  limits.riffSize = c.riffSize;
  limits.stdIndexEntries = c.stdEntries;
  limits.superIndexEntries = c.superEntries;
  conv.SetLimits(limits);
  TrackTable t;
  t[0].videoEnabled = 1;
  t[0].plan.Add(1000, uint64_t(c.chunks));
  ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
  size_t stored = 0;
  int32_t result = kTrackOk;
  for (int i = 0; i < c.chunks; ++i) {
    result = Add(t[0], VideoPkt(1000, i, false));
    if (result != kTrackOk) break;
    ++stored;
  }
  EXPECT_EQ(result, c.limit == AviLimit::None ? kTrackOk : kTrackFull);
  EXPECT_EQ(conv.LimitReached(), c.limit);
  conv.SetDuration(1);
  ASSERT_EQ(conv.Finish(t), kTrackOk);

  const Bytes file = testgen::ReadFile(out);
  const AviInfo info = Read(out);
  std::vector<size_t> perRiff(info.riffSizes.size());
  for (const auto& chunk : info.chunks) ++perRiff[chunk.riff];
  EXPECT_EQ(perRiff, c.perRiff);
  for (size_t size : info.riffSizes) EXPECT_LE(int64_t(size), c.riffSize);
  EXPECT_EQ(info.moviListPos, 512u + 16 * c.superEntries);
  EXPECT_EQ(info.stdIndexChunks, c.stdIndexes);
  // idx1 lists the first RIFF; the main header counts its frames, dmlh and strh all of them.
  EXPECT_EQ(info.index.size(), c.perRiff[0]);
  EXPECT_EQ(info.avih[4], c.perRiff[0]);
  EXPECT_EQ(info.dmlhFrames.value_or(0), stored);
  EXPECT_EQ(info.streams[0].length, stored);
  EXPECT_EQ(info.streams[0].indexedChunks.size(), stored);
  // The chunks of each RIFF are whole and in order.
  for (size_t i = 0; i < info.chunks.size(); ++i) {
    const auto& chunk = info.chunks[i];
    const Bytes body(file.begin() + std::ptrdiff_t(chunk.pos + 8),
                     file.begin() + std::ptrdiff_t(chunk.pos + 8 + chunk.size));
    const Bytes packet = VideoPkt(1000, int(i), false);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), packet.end() - 1000)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RiffBoundaryTest,
    ::testing::Values(
        // 628 + 1032 * 3 = 3724: three chunks fill the first RIFF exactly, three an AVIX one.
        RiffCase{"FirstRiffFullToTheByte", 8, 3724, 100, 4, {3, 3, 2}, 3, AviLimit::None},
        RiffCase{"OneByteLessMovesAChunkOn", 8, 3723, 100, 4, {2, 3, 3}, 3, AviLimit::None},
        // 56 + 1016 * 4 = 4120 for an AVIX RIFF of four chunks.
        RiffCase{"AvixFullToTheByte", 9, 4120, 100, 4, {3, 4, 2}, 3, AviLimit::None},
        RiffCase{"AvixOneByteShort", 9, 4119, 100, 4, {3, 3, 3}, 3, AviLimit::None},
        // Standard indexes of two chunks: five chunks need three in one RIFF.
        RiffCase{"StandardIndexesAsTheFileGrows", 5, kMaxRiffSize, 2, 4, {5}, 3, AviLimit::None},
        // Every super index entry in use: the next chunk is refused, the file stays whole.
        RiffCase{"SuperIndexFull", 8, kMaxRiffSize, 2, 3, {6}, 3, AviLimit::Index},
        RiffCase{"SuperIndexFullAtARiff", 8, 3724, 100, 2, {3, 3}, 2, AviLimit::Index}),
    [](const auto& info) { return std::string(info.param.name); });

// --- both streams -----------------------------------------------------------------------------

TEST_F(OpenDmlTest, BothStreamsAcrossRiffsKeepTheirOwnIndexes) {
  AviLimits limits;
  limits.fileSize = 0;
  limits.riffSize = 20000;
  limits.stdIndexEntries = 5;
  limits.superIndexEntries = 16;
  conv.SetLimits(limits);
  TrackTable t;
  t[0].videoEnabled = 1;
  t[0].audioEnabled = 1;
  t[0].codec = kCodecMpeg4;
  t[0].audioChunkSize = 333;
  t[0].plan.Add(1, 1);
  ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Add(t[0], VideoPkt(700 + size_t(i) * 31 % 900, i, true, i % 4 == 0)), kTrackOk);
    if (i % 2 == 0) {
      ASSERT_EQ(Add(t[0], AudioPkt(333 - size_t(i % 3), i)), kTrackOk);
    }
  }
  conv.SetDuration(2);
  ASSERT_EQ(conv.Finish(t), kTrackOk);
  const AviInfo info = Read(out);
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_GT(info.riffSizes.size(), 3u);
  for (size_t size : info.riffSizes) EXPECT_LE(size, 20000u);
  EXPECT_EQ(info.streams[0].indexedChunks.size(), 60u);
  EXPECT_EQ(info.streams[1].indexedChunks.size(), 30u);
  EXPECT_EQ(info.streams[1].length, 30u * 333);
  uint64_t samples = 0;
  for (uint32_t d : info.streams[1].superDurations) samples += d;
  EXPECT_EQ(samples, 30u * 333);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(info.streams[0].indexedKeys[i], i % 4 == 0) << i;
  EXPECT_EQ(info.dmlhFrames.value_or(0), 60u);
  // Chunk ids of the first RIFF match its idx1.
  size_t firstRiff = 0;
  for (const auto& c : info.chunks) firstRiff += c.riff == 0;
  EXPECT_EQ(info.index.size(), firstRiff);
}

// --- stream length ----------------------------------------------------------------------------

TEST_F(OpenDmlTest, StreamLengthLimitRefusesInBothLayouts) {
  const struct {
    bool video;
    int64_t fileSize;  // 0: OpenDML
    uint64_t streamLength;
    size_t stored;
  } cases[] = {{true, kMaxAviFileSize, 3, 3},
               {true, 0, 3, 3},
               {false, kMaxAviFileSize, 250, 2},
               {false, 0, 300, 3}};
  for (const auto& c : cases) {
    AviLimits limits;
    limits.fileSize = c.fileSize;
    limits.streamLength = c.streamLength;
    conv.SetLimits(limits);
    TrackTable t;
    t[0].videoEnabled = c.video;
    t[0].audioEnabled = !c.video;
    t[0].audioChunkSize = 100;
    t[0].plan.Add(100, 5);
    ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
    size_t stored = 0;
    for (int i = 0; i < 5; ++i) {
      stored += Add(t[0], c.video ? VideoPkt(100, i, false) : AudioPkt(100, i)) == kTrackOk;
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(conv.LimitReached(), AviLimit::StreamLength);
    ASSERT_EQ(conv.Finish(t), kTrackOk);
    const AviInfo info = Read(out);
    EXPECT_EQ(info.chunks.size(), c.stored);
    EXPECT_EQ(info.dmlhFrames.has_value(), c.fileSize == 0);
  }
}

}  // namespace
}  // namespace vsp::converter
