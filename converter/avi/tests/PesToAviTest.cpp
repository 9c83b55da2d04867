// The AVI writer's byte layout, header values, index, padding, limits and result codes, read
// back with an independent parser. Decoding by ffmpeg is checked with real frames in the
// conversion tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "converter/avi/AviFormat.h"
#include "converter/avi/PesToAvi.h"
#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using testgen::AviInfo;
using testgen::Bytes;

// Cycles through seven values from `first` up, so the default gives 0x42 to 0x48 and never a zero.
// That matters for video, where the writer drops zeros at the end of a payload: a frame built here
// keeps its full length unless a test puts zeros in.
Bytes Payload(size_t n, uint8_t first = 0x42) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i % 7);
  return b;
}
// `id` is the stream id of the packet and `zeroPadding` the number of zero bytes the builder adds
// to the payload. The writer is expected to leave those zeros out of the chunk.
Bytes VideoPkt(const Bytes& payload, uint8_t id = 0xD0, size_t zeroPadding = 0) {
  testgen::VideoPacket how;
  how.streamId = id;
  how.zeroPadding = zeroPadding;
  return testgen::RecordingBuilder().Video(payload, how).bytes();
}
Bytes AudioPkt(const Bytes& samples) {
  return testgen::RecordingBuilder().Audio(samples).bytes();
}

// Each test gets its own folder, writer and track table. The helpers work on track 0; tests that
// need several files in a row, or a second track, use the table directly.
class WriterTest : public ::testing::Test {
 protected:
  // Only fills in the descriptor and creates nothing; the settings count from the next Begin.
  // Fields not set here keep their defaults, such as 720 x 480 at 30 frames per second and 8000
  // samples per second.
  void Enable(bool video, bool audio, int32_t codec = kCodecMotionJpeg, int32_t chunk = 80) {
    AVI_TRACK& t = tracks[0];
    t.codec = codec;
    t.videoEnabled = video;
    t.audioEnabled = audio;
    t.audioChunkSize = chunk;
  }
  int32_t Add(const Bytes& packet) {
    return conv.AddPacket(tracks[0], packet.data(), packet.size());
  }
  // A file that cannot be parsed is recorded as a failure, but the test goes on with an empty
  // AviInfo. Callers therefore assert the number of chunks or streams before they index into them.
  AviInfo Read(const fs::path& path) {
    std::string error;
    auto info = testgen::InspectAvi(testgen::ReadFile(path), &error);
    EXPECT_TRUE(info.has_value()) << error;
    return info.value_or(AviInfo{});
  }
  // Looks for the .part files of unfinished output directly in the test folder. The list must be
  // empty once Finish has returned, whether it succeeded or failed.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().extension() == ".part") names.push_back(e.path().filename());
    }
    return names;
  }

  testgen::TempDir dir;
  // Built from `dir`, so it has to stay declared after it: members are initialized in order of
  // declaration.
  fs::path out = dir / "rec.avi";
  CPesToAvi conv{1, 1};
  TrackTable tracks;
};

// --- layout -------------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  bool video, audio;
  int32_t codec;
  // The sum of the header parts: 4 for the "hdrl" fourcc, 64 for avih with its chunk header, 124
  // for a video strl and 102 for an audio strl. Both streams give 294, video alone 192, audio
  // alone 170.
  uint32_t hdrlSize;
  // Always hdrlSize + 32: the 12-byte RIFF header, 8 bytes of list header before hdrl and the
  // 12-byte movi list header. For both streams that is 294 + 32 = 326.
  size_t firstChunkPos;
  std::vector<std::string> ids;  // chunk ids of the fixed packet sequence below
  // Expected idx1 flags, one for each entry of `ids`.
  std::vector<uint32_t> keyFlags;
};
constexpr uint32_t kKey = kAviIndexKeyFrame;
// Found by googletest when it prints a parameter, so that a failure shows the case name instead of
// the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class LayoutTest : public WriterTest, public ::testing::WithParamInterface<LayoutCase> {};

// Sequence: video key (odd size), audio, video (even), audio, video (odd). MPEG-4 frames: the
// first begins with 00 00 01 00 (key), the others with 00 00 01 B6.
TEST_P(LayoutTest, HeadersChunksAndIndex) {
  const LayoutCase& c = GetParam();
  Enable(c.video, c.audio, c.codec, 80);
  tracks[0].width = 352;
  tracks[0].height = 288;
  // The stream id goes with the codec: 0xE0 for MPEG-4 packets, 0xD0 for Motion JPEG.
  const uint8_t vid = c.codec == kCodecMpeg4 ? 0xE0 : 0xD0;
  // The odd size makes the first chunk end with a pad byte, so every later position in the file
  // depends on that byte being counted.
  Bytes key = Payload(101);
  Bytes inter = Payload(64);
  Bytes inter2 = Payload(33);
  // All three frames start as MPEG-4 inter frames; the next line turns the first into a key frame.
  // Motion JPEG cases use the same bytes and still expect the key flag on every frame, because
  // there the frame start is not what decides it.
  for (Bytes* p : {&key, &inter, &inter2}) (*p)[0] = 0, (*p)[1] = 0, (*p)[2] = 1, (*p)[3] = 0xB6;
  key[3] = 0x00;
  // Exactly the chunk size of 80, so the samples are stored neither cut nor filled and can be
  // compared as they are.
  const Bytes samples = Payload(80, 0x80);

  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  // The same five packets are sent in every case. A stream that is not enabled must refuse its
  // packets without disturbing the chunks of the other one.
  const int32_t videoResult = c.video ? kTrackOk : kTrackRefused;
  const int32_t audioResult = c.audio ? kTrackOk : kTrackRefused;
  EXPECT_EQ(Add(VideoPkt(key, vid)), videoResult);
  EXPECT_EQ(Add(AudioPkt(samples)), audioResult);
  // Five padding zeros follow this frame in the packet. The comparison of chunk bodies below holds
  // only if they were dropped and 64 bytes stored.
  EXPECT_EQ(Add(VideoPkt(inter, vid, 5)), videoResult);
  EXPECT_EQ(Add(AudioPkt(samples)), audioResult);
  EXPECT_EQ(Add(VideoPkt(inter2, vid)), videoResult);
  // Has to come before Finish, which derives the video rate from the duration.
  conv.SetDuration(1);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  EXPECT_TRUE(Leftovers().empty());

  const Bytes file = testgen::ReadFile(out);
  const AviInfo info = Read(out);
  EXPECT_EQ(info.hdrlSize, c.hdrlSize);
  EXPECT_EQ(info.FirstChunkPos(), c.firstChunkPos);
  EXPECT_EQ(info.moviListPos, c.firstChunkPos - 12);

  // Main header.
  const uint32_t videoChunks = c.video ? 3 : 0;
  const uint32_t audioChunks = c.audio ? 2 : 0;
  if (c.video) {
    // The 14 fields of the main header in file order. The first is the frame time in microseconds
    // from the nominal 30 frames per second, rounded up (1000000 / 30 = 33333.3), not from the
    // measured rate of 3 that the stream header gets.
    const uint32_t avih[14] = {33334,
                               0,
                               0,
                               kAviMainHasIndex | kAviMainIsInterleaved,
                               3,
                               0,
                               c.audio ? 2u : 1u,
                               0,
                               352,
                               288,
                               0,
                               0,
                               0,
                               0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(info.avih[i], avih[i]) << "avih " << i;
    EXPECT_EQ(testgen::Le32(file, 48), 3u);  // dwTotalFrames
  } else {
    // Without video the total frame count is the number of audio chunks, here 2, and the width and
    // height are zero. The second field is the byte rate: 8000 samples of one byte each second.
    const uint32_t avih[14] = {
        1000, 8000, 0, kAviMainHasIndex | kAviMainTrustChunkType, 2, 0, 1, 26880, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(info.avih[i], avih[i]) << "avih " << i;
  }

  // Stream headers and formats.
  ASSERT_EQ(info.streams.size(), size_t(c.video) + size_t(c.audio));
  // Video comes first when present, so audio is stream 1 beside video and stream 0 alone. The
  // chunk ids "01wb" and "00wb" follow from that.
  size_t s = 0;
  if (c.video) {
    const testgen::AviStream& v = info.streams[s++];
    // Position of the header data: the strl list starts at 88, and its 12-byte list header and the
    // 8-byte "strh" chunk header come before it. The rate at 132 and the length at 140 are 24 and
    // 32 bytes further on.
    EXPECT_EQ(v.headerPos, 108u);
    EXPECT_EQ(v.type, "vids");
    // The handler is lower case for MPEG-4, while the compression code in the format below is
    // upper case. Both spellings are part of the expected bytes.
    EXPECT_EQ(v.handler, c.codec == kCodecMpeg4 ? "divx" : "MJPG");
    EXPECT_EQ(v.scale, 1u);
    EXPECT_EQ(v.rate, 3u);  // 3 frames in 1 second
    EXPECT_EQ(testgen::Le32(file, 132), 3u);
    EXPECT_EQ(v.length, videoChunks);
    EXPECT_EQ(testgen::Le32(file, 140), videoChunks);
    EXPECT_EQ(v.quality, 10000u);
    EXPECT_EQ(v.sampleSize, 0u);
    EXPECT_EQ(v.frame[2], 352);
    EXPECT_EQ(v.frame[3], 288);
    ASSERT_EQ(v.format.size(), 40u);
    EXPECT_EQ(testgen::Le32(v.format, 0), 40u);
    EXPECT_EQ(testgen::Le32(v.format, 4), 352u);
    EXPECT_EQ(testgen::Le32(v.format, 8), 288u);
    EXPECT_EQ(testgen::Le16(v.format, 12), 1u);
    EXPECT_EQ(testgen::Le16(v.format, 14), 24u);
    EXPECT_EQ(std::string(v.format.begin() + 16, v.format.begin() + 20),
              c.codec == kCodecMpeg4 ? "DIVX" : "MJPG");
    EXPECT_EQ(testgen::Le32(v.format, 20), 352u * 288u * 3u);
  }
  if (c.audio) {
    const testgen::AviStream& a = info.streams[s++];
    // The audio strl starts at 212 after a video one and at 88 without it; adding 20 bytes of list
    // and chunk headers gives 232 or 108. The length field is again 32 bytes further, at 264 or
    // 140.
    EXPECT_EQ(a.headerPos, c.video ? 232u : 108u);
    EXPECT_EQ(a.type, "auds");
    // Four zero bytes, not an empty string: the parser returns the fourcc at its full length.
    EXPECT_EQ(a.handler, std::string(4, '\0'));
    EXPECT_EQ(a.scale, 1u);
    EXPECT_EQ(a.rate, 8000u);
    EXPECT_EQ(a.length, audioChunks * 80);  // samples, one byte each
    EXPECT_EQ(testgen::Le32(file, c.video ? 264 : 140), audioChunks * 80);
    EXPECT_EQ(a.suggestedBufferSize, 26880u);
    EXPECT_EQ(a.sampleSize, 1u);
    // WAVEFORMATEX in little-endian order: format tag 7 (mu-law), 1 channel, 0x1F40 = 8000 samples
    // and 8000 bytes per second, block size 1, 8 bits per sample, and no extra bytes.
    const Bytes wfx{7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0};
    EXPECT_EQ(a.format, wfx);
  }

  // Chunks and index.
  std::vector<std::string> ids;
  std::vector<uint32_t> flags;
  for (const auto& e : info.index) ids.push_back(e.id), flags.push_back(e.flags);
  EXPECT_EQ(ids, c.ids);
  EXPECT_EQ(flags, c.keyFlags);
  ASSERT_FALSE(info.index.empty());
  // Offsets count from the "movi" fourcc, and the first chunk follows its four bytes directly.
  EXPECT_EQ(info.index[0].offset, 4u);
  for (size_t i = 0; i < info.chunks.size(); ++i) {
    const auto& chunk = info.chunks[i];
    // A chunk position is that of its header, so the payload starts 8 bytes later. The size leaves
    // out the pad byte, which therefore never shows up in `body`.
    const Bytes body(file.begin() + std::ptrdiff_t(chunk.pos + 8),
                     file.begin() + std::ptrdiff_t(chunk.pos + 8 + chunk.size));
    if (chunk.id == "00dc") {
      EXPECT_TRUE(body == key || body == inter || body == inter2) << i;
    } else {
      EXPECT_EQ(body, samples) << i;
    }
  }
  // The RIFF size does not count the "RIFF" fourcc or the size field itself.
  EXPECT_EQ(info.riffSize, file.size() - 8);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LayoutTest,
    ::testing::Values(
        LayoutCase{"VideoAudioMjpeg",
                   true,
                   true,
                   kCodecMotionJpeg,
                   294,
                   326,
                   {"00dc", "01wb", "00dc", "01wb", "00dc"},
                   {kKey, kKey, kKey, kKey, kKey}},
        LayoutCase{"VideoAudioMpeg4",
                   true,
                   true,
                   kCodecMpeg4,
                   294,
                   326,
                   {"00dc", "01wb", "00dc", "01wb", "00dc"},
                   {kKey, kKey, 0, kKey, 0}},
        LayoutCase{"VideoOnlyMjpeg",
                   true,
                   false,
                   kCodecMotionJpeg,
                   192,
                   224,
                   {"00dc", "00dc", "00dc"},
                   {kKey, kKey, kKey}},
        LayoutCase{"VideoOnlyMpeg4",
                   true,
                   false,
                   kCodecMpeg4,
                   192,
                   224,
                   {"00dc", "00dc", "00dc"},
                   {kKey, 0, 0}},
        LayoutCase{
            "AudioOnly", false, true, kCodecMotionJpeg, 170, 202, {"00wb", "00wb"}, {kKey, kKey}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- padding ------------------------------------------------------------------------------

TEST_F(WriterTest, OddPayloadGetsPadByteAndIndexKeepsTruePositions) {
  Enable(true, false);
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  for (size_t n : {7, 1, 2, 9}) ASSERT_EQ(Add(VideoPkt(Payload(n))), kTrackOk);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  const Bytes file = testgen::ReadFile(out);
  const AviInfo info = Read(out);
  ASSERT_EQ(info.chunks.size(), 4u);
  // Each step is the 8-byte header plus the payload rounded up to even: 7 takes 16 bytes, 1 takes
  // 10 and 2 takes 10, giving 224, 240, 250 and 260.
  const size_t expectedPos[] = {224, 224 + 8 + 8, 240 + 8 + 2, 250 + 8 + 2};
  const uint32_t expectedSize[] = {7, 1, 2, 9};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(info.chunks[i].pos, expectedPos[i]) << i;
    EXPECT_EQ(info.chunks[i].size, expectedSize[i]) << i;
    // The "movi" fourcc is at 220, so the offsets are 4, 20, 30 and 40. An index that ignored pad
    // bytes would be wrong from the second entry on.
    EXPECT_EQ(info.index[i].offset, expectedPos[i] - 220) << i;
  }
  EXPECT_EQ(file[224 + 8 + 7], 0);  // pad byte after the 7-byte payload
}

TEST_F(WriterTest, MoviListEndsWithOneToFourZeroBytesUpToAMultipleOfFour) {
  // End of the last chunk relative to a multiple of 4 -> closing zero bytes. Chunks start at
  // 224; a payload of n bytes takes 8 + n rounded up to even.
  const struct {
    // Worked for 4 bytes: the chunk ends at 224 + 12 = 236, already a multiple of 4, and still
    // gets four zeros. With 2 bytes it ends at 234 and needs two. Chunks take an even number of
    // bytes, so these video-only files give no other counts.
    size_t payload;
    size_t zeros;
  } cases[] = {{4, 4}, {2, 2}, {3, 4}, {1, 2}, {8, 4}, {6, 2}};
  for (const auto& c : cases) {
    TrackTable t;
    t[0].videoEnabled = 1;
    ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
    ASSERT_EQ(conv.AddPacket(t[0], VideoPkt(Payload(c.payload)).data(),
                             VideoPkt(Payload(c.payload)).size()),
              kTrackOk);
    ASSERT_EQ(conv.Finish(t), kTrackOk);
    const AviInfo info = Read(out);
    EXPECT_EQ(info.closingZeros, c.zeros) << "payload " << c.payload;
    // The list size counts from after the size field, hence the 8; the sum is the end of the movi
    // list.
    EXPECT_EQ((info.moviListPos + 8 + info.moviSize) % 4, 0u);
  }
}

// --- payload cuts ---------------------------------------------------------------------------

TEST_F(WriterTest, AudioChunksHaveTheChunkSize) {
  Enable(false, true, kCodecMotionJpeg, 100);
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  EXPECT_EQ(Add(AudioPkt(Payload(100, 0x10))), kTrackOk);
  EXPECT_EQ(Add(AudioPkt(Payload(150, 0x20))), kTrackOk);  // longer: cut to 100
  EXPECT_EQ(Add(AudioPkt(Payload(30, 0x30))), kTrackOk);   // shorter: filled with silence
  EXPECT_EQ(Add(AudioPkt({})), kTrackNotPacket);           // no samples at all
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  const Bytes file = testgen::ReadFile(out);
  const AviInfo info = Read(out);
  ASSERT_EQ(info.chunks.size(), 3u);
  auto body = [&](size_t i) {
    const auto& c = info.chunks[i];
    return Bytes(file.begin() + std::ptrdiff_t(c.pos + 8),
                 file.begin() + std::ptrdiff_t(c.pos + 8 + c.size));
  };
  EXPECT_EQ(body(0), Payload(100, 0x10));
  const Bytes longer = Payload(150, 0x20);
  EXPECT_EQ(body(1), Bytes(longer.begin(), longer.begin() + 100));
  // The short packet is filled up with 0xFF, which is silence in mu-law; zero bytes would be a
  // loud sample.
  Bytes padded = Payload(30, 0x30);
  padded.resize(100, 0xFF);
  EXPECT_EQ(body(2), padded);
  // Three chunks of 100 samples. The silence added to the short packet counts, and the 50 samples
  // cut from the long one do not.
  EXPECT_EQ(info.streams[0].length, 300u);
}

TEST_F(WriterTest, VideoPayloadStopsAtLastNonZeroByte) {
  Enable(true, false);
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  Bytes frame = Payload(20);
  // Only the zeros after the last non-zero byte are dropped. Stopping at the first zero would
  // store 10 bytes instead of 20.
  frame[10] = 0;  // zeros inside the payload stay
  EXPECT_EQ(Add(VideoPkt(frame, 0xD0, 13)), kTrackOk);
  EXPECT_EQ(Add(VideoPkt({}, 0xD0, 13)), kTrackNotPacket);  // nothing but padding
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  const AviInfo info = Read(out);
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(info.chunks[0].size, 20u);
}

// --- result codes -----------------------------------------------------------------------------

TEST_F(WriterTest, ResultCodes) {
  const Bytes video = VideoPkt(Payload(10));
  const Bytes audio = AudioPkt(Payload(80));
  // The third byte is 2 where a start code has 1; the rest looks like a video packet.
  const Bytes noStart{0, 0, 2, 0xD0, 0, 4, 1, 2, 3, 4};
  const Bytes other = testgen::RecordingBuilder().Other(0xBD, Payload(20)).bytes();
  // The ninth byte, the length of the optional header, is 0xF0 = 240. The payload would start at 9
  // + 240 = 249 in a packet of 10 bytes.
  const Bytes hPastEnd{0, 0, 1, 0xD0, 0, 4, 0x80, 0x80, 0xF0, 0x33};
  // The start code prefix alone, with no stream id after it.
  const Bytes tiny{0, 0, 1};

  // Neither stream enabled: 3 before anything else, even for non-packets.
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  EXPECT_EQ(Add(video), kTrackRefused);
  EXPECT_EQ(Add(noStart), kTrackRefused);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  // With no track enabled, Begin and Finish succeed and create no file.
  EXPECT_FALSE(fs::exists(out));

  Enable(true, false);
  EXPECT_EQ(Add(video), kTrackRefused);  // enabled but not begun
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  // The second Begin is turned away and leaves the open file alone; the chunk added further down
  // still ends up in it.
  EXPECT_EQ(conv.Begin(tracks, out.string()), kTrackBusy);
  EXPECT_EQ(conv.TrackOp(9, tracks.data(), {}), kTrackBadOp);
  EXPECT_EQ(conv.TrackOp(0, tracks.data(), {}), kTrackBadOp);
  // A null track is refused just like a track that is not enabled, although the packet itself is
  // good.
  EXPECT_EQ(conv.TrackOp(kTrackAddPacket, nullptr, {nullptr, video.data(), video.size()}),
            kTrackRefused);
  EXPECT_EQ(Add(noStart), kTrackNotPacket);
  EXPECT_EQ(Add(other), kTrackNotPacket);
  EXPECT_EQ(Add(tiny), kTrackNotPacket);
  EXPECT_EQ(Add(hPastEnd), kTrackNotPacket);
  EXPECT_EQ(conv.AddPacket(tracks[0], nullptr, 0), kTrackNotPacket);
  EXPECT_EQ(Add(audio), kTrackRefused);
  EXPECT_EQ(conv.TrackOp(kTrackAddPacket, &tracks[0], {nullptr, video.data(), video.size()}),
            kTrackOk);
  EXPECT_EQ(conv.TrackOp(kTrackFinish, tracks.data(), {}), kTrackOk);
  EXPECT_EQ(conv.TrackOp(kTrackFinish, tracks.data(), {}), kTrackOk);  // nothing in progress
  // Only the one accepted packet is in the file: the refused calls stored nothing.
  EXPECT_EQ(Read(out).chunks.size(), 1u);

  // Audio enabled, video not.
  Enable(false, true);
  // The same table is begun again after Finish, now through TrackOp, where only the file name of
  // the argument is set.
  ASSERT_EQ(conv.TrackOp(kTrackBegin, tracks.data(), {out.c_str()}), kTrackOk);
  EXPECT_EQ(Add(video), kTrackRefused);
  EXPECT_EQ(Add(audio), kTrackOk);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
}

// --- measured rate ----------------------------------------------------------------------------

TEST_F(WriterTest, VideoRateFromChunksAndDuration) {
  // The rate is chunks divided by seconds, rounded down and held to 30: 450 / 30 = 15, 59 / 2 =
  // 29, and 2000 / 10 = 200 becomes 30. A rate below one cannot be a whole number, so 5 frames in
  // 10 seconds are stored as rate 5 over scale 10.
  const struct {
    int chunks;
    int64_t duration;
    uint32_t rate, scale;
  } cases[] = {
      {450, 30, 15, 1},
      {2000, 10, 30, 1},
      {90, 3, 30, 1},
      {59, 2, 29, 1},
      // Below one frame per second: kept exact through the scale.
      {5, 10, 5, 10},
      // No duration: taken as one second.
      {20, 0, 20, 1},
      {20, -4, 20, 1},
      // No frame at all: the nominal rate.
      {0, 10, 30, 1},
  };
  const Bytes packet = VideoPkt(Payload(1));
  for (const auto& c : cases) {
    TrackTable t;
    t[0].videoEnabled = 1;
    t[0].audioEnabled = 1;
    t[0].audioChunkSize = 10;
    ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
    for (int i = 0; i < c.chunks; ++i)
      ASSERT_EQ(conv.AddPacket(t[0], packet.data(), packet.size()), kTrackOk);
    // The writer is shared by all cases and keeps the last duration, so each case sets its own
    // before Finish.
    conv.SetDuration(c.duration);
    ASSERT_EQ(conv.Finish(t), kTrackOk);
    const AviInfo info = Read(out);
    EXPECT_EQ(info.streams[0].rate, c.rate) << c.chunks << "/" << c.duration;
    EXPECT_EQ(info.streams[0].scale, c.scale) << c.chunks << "/" << c.duration;
    EXPECT_EQ(info.streams[0].length, uint32_t(c.chunks));
    EXPECT_EQ(info.avih[4], uint32_t(c.chunks));
    EXPECT_EQ(info.streams[1].length, 0u);  // no audio chunk: no samples
  }
}

// --- limits -------------------------------------------------------------------------------------

TEST_F(WriterTest, ChunkLimitRefusesTheNextChunkAndKeepsTheFileValid) {
  // One-byte samples keep the file small: 864000 chunks of 10 bytes and as many 16-byte index
  // entries come to about 22 MB. The chunk count is thus reached long before the size limit.
  Enable(false, true, kCodecMotionJpeg, 1);
  const Bytes packet = AudioPkt({0x55});
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  for (uint32_t i = 0; i < kMaxChunks; ++i) {
    ASSERT_EQ(Add(packet), kTrackOk) << i;
  }
  EXPECT_EQ(Add(packet), kTrackFull);
  // Being full is lasting: another try gets the same answer and changes nothing.
  EXPECT_EQ(Add(packet), kTrackFull);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  const AviInfo info = Read(out);
  EXPECT_EQ(info.chunks.size(), kMaxChunks);
  EXPECT_EQ(info.avih[4], kMaxChunks);
  EXPECT_EQ(info.streams[0].length, kMaxChunks);
}

TEST_F(WriterTest, SizeLimitStopsBeforeTheFileWouldPassIt) {
  // Limits around the exact size of a file with n chunks of 1000-byte payloads; every file
  // written stays within its limit and is whole.
  const Bytes packet = VideoPkt(Payload(1000));
  // Whole file sizes for 0, 1 and 3 chunks: 224 bytes of headers, 1008 per chunk, 4 closing zeros,
  // 8 for the idx1 header and 16 per index entry. This gives 236, 1260 and 3308.
  const int64_t withChunks[] = {224 + 4 + 8, 224 + 1008 + 4 + 8 + 16,
                                224 + 3 * 1008 + 4 + 8 + 3 * 16};
  const struct {
    // Each chunk needs 1024 bytes, its own 1008 and 16 in the index. A limit of 1259 holds none
    // and 1260 holds one; 3307 holds two and 3308 three. A writer that forgot the index would
    // accept too many.
    int64_t limit;
    size_t chunks;
  } cases[] = {{withChunks[0] + 1008 + 16 - 1, 0},
               {withChunks[1], 1},
               {withChunks[2] - 1, 2},
               {withChunks[2], 3}};
  for (const auto& c : cases) {
    TrackTable t;
    t[0].videoEnabled = 1;
    conv.SetFileSizeLimit(c.limit);
    ASSERT_EQ(conv.Begin(t, out.string()), kTrackOk);
    int32_t result = kTrackOk;
    size_t added = 0;
    while ((result = conv.AddPacket(t[0], packet.data(), packet.size())) == kTrackOk) ++added;
    EXPECT_EQ(result, kTrackFull);
    EXPECT_EQ(added, c.chunks) << c.limit;
    ASSERT_EQ(conv.Finish(t), kTrackOk);
    EXPECT_LE(int64_t(fs::file_size(out)), c.limit);
    EXPECT_EQ(Read(out).chunks.size(), c.chunks);
  }
}

// --- file handling ------------------------------------------------------------------------------

TEST_F(WriterTest, OutputReplacesAnEarlierFileOnlyWhenComplete) {
  testgen::WriteFile(out, {'o', 'l', 'd'});
  Enable(true, false);
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  ASSERT_EQ(Add(VideoPkt(Payload(10))), kTrackOk);
  // While the new file is being written, the old one stays readable under the final name. Finish
  // alone replaces it.
  EXPECT_EQ(testgen::ReadFile(out), (Bytes{'o', 'l', 'd'}));
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  EXPECT_EQ(Read(out).chunks.size(), 1u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(WriterTest, CreateFailureIsReportedAndLeavesTheWriterReady) {
  Enable(true, true);
  EXPECT_EQ(conv.Begin(tracks, (dir / "missing" / "rec.avi").string()), kTrackCreateError);
  EXPECT_EQ(conv.CreateErrno(), ENOENT);
  // An empty argument has a null file name, which is reported as a create error too.
  EXPECT_EQ(conv.TrackOp(kTrackBegin, tracks.data(), {}), kTrackCreateError);
  // An existing folder where the file should go: found when the file is put in place.
  fs::create_directory(out);
  // Begin does not notice the folder, because the output gets its final name only in Finish, and
  // there the rename fails.
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  ASSERT_EQ(Add(VideoPkt(Payload(10))), kTrackOk);
  EXPECT_EQ(conv.Finish(tracks), kTrackCreateError);
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(Leftovers().empty());
  fs::remove(out);
  // Neither failed Begin nor failed Finish may leave the writer busy; the same table and name work
  // once the folder is gone.
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  EXPECT_TRUE(Read(out).chunks.empty());
}

TEST_F(WriterTest, WriteFailureIsReportedAndRemovesThePartialFile) {
  // The file size limit of the process makes writes past it fail (EFBIG).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG and
  // the writer can report it.
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards without special
  // rights.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  Enable(true, false);
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  const Bytes packet = VideoPkt(Payload(5000));
  int32_t result = kTrackOk;
  // After 224 bytes of headers, 13 chunks of 5008 bytes reach 65328 of the 65536 allowed. The
  // bound of 100 only keeps the loop from running on if no error ever comes.
  int added = 0;
  while (added < 100 && (result = Add(packet)) == kTrackOk) ++added;
  EXPECT_EQ(result, kTrackWriteError);
  // The failure sticks to the track: later packets and Finish report it as well, so a caller that
  // misses one result still learns of it.
  EXPECT_EQ(Add(packet), kTrackWriteError);
  EXPECT_EQ(conv.Finish(tracks), kTrackWriteError);

  // The limit holds for the whole process, so it is put back before other tests write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(WriterTest, EveryEnabledTrackGetsItsOwnFile) {
  Enable(true, false);
  // Track index 3 gives the name suffix "-4"; the disabled tracks in between do not shift the
  // number.
  tracks[3].audioEnabled = 1;
  tracks[3].audioChunkSize = 4;
  ASSERT_EQ(conv.Begin(tracks, out.string()), kTrackOk);
  ASSERT_EQ(Add(VideoPkt(Payload(10))), kTrackOk);
  const Bytes audio = AudioPkt(Payload(4));
  ASSERT_EQ(conv.AddPacket(tracks[3], audio.data(), audio.size()), kTrackOk);
  ASSERT_EQ(conv.Finish(tracks), kTrackOk);
  EXPECT_EQ(Read(out).chunks.size(), 1u);
  const AviInfo fourth = Read(dir / "rec-4.avi");
  ASSERT_EQ(fourth.chunks.size(), 1u);
  // Streams are numbered within each file, so audio is stream 0 here although track 0 holds a
  // video stream.
  EXPECT_EQ(fourth.chunks[0].id, "00wb");
}

}  // namespace
}  // namespace vsp::converter
