// Conversion of whole recordings built from real encoded frames (ffmpeg's test sources) and
// mu-law samples. Every AVI written is checked by structure, by ffprobe, by decoding every frame
// with ffmpeg, and by copying its streams back out byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "converter/job/ConvertFile.h"
#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using testgen::AviInfo;
using testgen::Bytes;
using testgen::Framing;
using testgen::RecordingBuilder;

// Build assembles a recording in memory and returns the content its AVI must hold, Write saves it,
// Convert runs the conversion, and Verify compares the AVI with that content. The encoded frames
// and samples come from Frames(), which all tests share and none may change. Messages pile up in
// the fixture's sink across conversions, so a test that converts repeatedly and counts messages
// clears them in between. The parameterised suites run the same path over tables of modes, kinds
// of damage and lowered limits.
constexpr uint32_t kBase = 1700000000u;
constexpr int kWidth = 176, kHeight = 144;  // picture-size code 0x28
// One mu-law sample is one byte, so this is also the payload size in bytes. At the 8000 samples
// per second used in Build, a packet lasts 50 ms.
constexpr size_t kAudioPacket = 400;        // samples per audio packet

// The encoded material that recordings are cut from. An empty list means that its encoding failed,
// so a test has to check a list before it indexes into it or takes a remainder by its size.
struct Media {
  std::vector<Bytes> mjpeg;
  std::vector<Bytes> mpeg4;
  Bytes mulaw;
  // 320 x 240 frames holding 00 00 01 xx (xx above 0xBA, a packet start) and frames without.
  std::vector<Bytes> mjpeg320WithStartCode;
  std::vector<Bytes> mjpeg320Plain;
};

// The lambda initialises a function-local static, so the encoder runs on the first call only and
// later calls return the same object.
const Media& Frames() {
  static const Media media = [] {
    Media m;
    testgen::FrameRequest r;
    r.width = kWidth;
    r.height = kHeight;
    r.count = 12;
    auto mjpeg = testgen::EncodeFrames(r);
    // The request is reused with its size and count unchanged, so both codecs give the same number
    // of frames and Build can cycle through either list in the same way.
    r.codec = testgen::VideoCodec::Mpeg4;
    r.gop = 5;
    auto mpeg4 = testgen::EncodeFrames(r);
    auto mulaw = testgen::EncodeMulaw(3.0);
    // One failure leaves all three members empty. That is why SetUpTestSuite can check `mjpeg`
    // alone to know that the MPEG-4 frames and the samples exist too.
    if (!mjpeg || !mpeg4 || !mulaw) return m;
    m.mjpeg = *mjpeg;
    m.mpeg4 = *mpeg4;
    m.mulaw = *mulaw;
    // Larger frames of this source often hold 00 00 01 xx in their entropy-coded data.
    testgen::FrameRequest large;
    large.width = 320;
    large.height = 240;
    large.count = 30;
    auto mjpeg320 = testgen::EncodeFrames(large);
    // A failure here keeps the smaller frames usable. Only the start-code test needs the 320 x 240
    // lists, and it asserts on them itself.
    if (!mjpeg320) return m;
    for (const Bytes& f : *mjpeg320) {
      bool holds = false;
      // Writing the bound as i + 3 < size, not i < size - 3, keeps a frame shorter than four bytes
      // from wrapping the unsigned subtraction.
      for (size_t i = 0; !holds && i + 3 < f.size(); ++i) {
        holds = f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] > 0xBA;
      }
      (holds ? m.mjpeg320WithStartCode : m.mjpeg320Plain).push_back(f);
    }
    return m;
  }();
  return media;
}

// Keeps each call in the order it arrived. Nothing is dropped between conversions unless a test
// clears the lists.
struct RecordedSink : MessageSink {
  std::vector<Message> messages;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  void Show(const Message& m) override { messages.push_back(m); }
  void Progress(uint64_t done, uint64_t total) override { progress.emplace_back(done, total); }
  // An empty result means that nothing was shown, so tests compare it with "" and a failure then
  // prints the unexpected messages. The detail and the file of a message are left out.
  std::string Texts() const {
    std::string all;
    for (const auto& m : messages) all += m.caption + ": " + m.text + "\n";
    return all;
  }
};

enum class Codec { Mjpeg, Mpeg4 };

// What a test recording holds, and what its AVI must therefore hold.
struct Content {
  // One entry for each video packet, without the zero padding, so the size is also the expected
  // number of video chunks.
  std::vector<Bytes> frames;  // video payloads in order
  Bytes samples;              // audio samples in order
};

class ConvertTest : public ::testing::Test {
 protected:
  // Runs before the first test of each suite derived from this fixture. The call to Frames() does
  // the encoding here, ahead of the tests that index its lists.
  static void SetUpTestSuite() {
    ASSERT_FALSE(Frames().mjpeg.empty()) << "ffmpeg could not encode the test frames";
  }

  // A recording of `frames` video frames (30 per second) and audio packets of kAudioPacket
  // samples keeping pace with them (or a second of audio without video).
  Content Build(RecordingBuilder& b, Codec codec, bool video, bool audio, size_t frames = 36,
                Framing framing = Framing::Auto) {
    Content c;
    const auto& source = codec == Codec::Mjpeg ? Frames().mjpeg : Frames().mpeg4;
    // The stream id is what tells the converter the codec: 0xD0 carries MJPEG and 0xE0 carries
    // MPEG-4. Verify then expects the matching codec name from ffprobe.
    const uint8_t id = codec == Codec::Mjpeg ? 0xD0 : 0xE0;
    size_t sampleAt = 0;
    // Without video the steps only drive the audio loop. 20 steps allow packets to start below
    // sample 20 * 8000 / 30 = 5333, which gives 14 packets or 5600 samples.
    const size_t steps = video ? frames : 20;
    for (size_t i = 0; i < steps; ++i) {
      if (video) {
        testgen::VideoPacket how;
        how.streamId = id;
        // Timestamps count whole seconds, so 30 frames in a row share one. With the default 36
        // frames, frames 0 to 29 carry kBase and frames 30 to 35 carry kBase + 1.
        how.timestamp = kBase + uint32_t(i / 30);
        how.pictureCode = 0x28;
        how.framing = framing;
        // Padding cycles through 0, 1 and 2 zero bytes. The expected content below holds the bare
        // frame, so a converter that kept the padding would fail the byte comparison in Verify.
        how.zeroPadding = i % 3;
        // Recordings longer than the source list start over at its first frame. For MPEG-4 the
        // order matters, because later frames can depend on earlier ones.
        const Bytes& f = source[i % source.size()];
        b.Video(f, how);
        c.frames.push_back(f);
      }
      // Audio up to the time of the next frame.
      while (audio && sampleAt * 30 < (i + 1) * 8000 &&
             sampleAt + kAudioPacket <= Frames().mulaw.size()) {
        // The loop compares sampleAt / 8000 with (i + 1) / 30 in whole numbers to avoid rounding.
        // After frame 0 the limit is 266 samples, so packet 0 goes out; after frame 1 it is 533,
        // so the packet at 400 follows; after frame 2 it is exactly 800, so none does. The second
        // condition leaves out a last piece shorter than a packet, so each packet is full.
        const Bytes s(Frames().mulaw.begin() + std::ptrdiff_t(sampleAt),
                      Frames().mulaw.begin() + std::ptrdiff_t(sampleAt + kAudioPacket));
        b.Audio(s);
        c.samples.insert(c.samples.end(), s.begin(), s.end());
        sampleAt += kAudioPacket;
      }
    }
    return c;
  }

  // The name may contain folders, which are created first. A failed write is recorded as a test
  // failure but still returns the path.
  fs::path Write(const RecordingBuilder& b, const std::string& name = "rec.pes") {
    const fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(b.WriteTo(p));
    return p;
  }

  // A new converter for each call keeps state from one conversion out of the next. Tests about
  // reusing a converter, or about its limits, call ConvertFile directly instead.
  int32_t Convert(const fs::path& recording, ConvertMode mode = ConvertMode::VideoAudio) {
    CPesToAvi conv(VideoModeOf(mode), AudioModeOf(mode));
    return ConvertFile(conv, recording, sink, &report);
  }

  // Checks an AVI against what it must hold: structure, ffprobe's view, every frame decoded
  // without error, and both streams copied back out unchanged.
  void Verify(const fs::path& avi, Codec codec, const Content& expected) {
    // A failed ASSERT in this method returns from Verify only; the calling test goes on with its
    // next statement.
    std::string error;
    const auto info = testgen::InspectAvi(testgen::ReadFile(avi), &error);
    ASSERT_TRUE(info) << error;
    const bool video = !expected.frames.empty();
    const bool audio = !expected.samples.empty();
    // An empty list in the expected content means that the stream must be absent, not that it may
    // have length zero.
    ASSERT_EQ(info->streams.size(), size_t(video) + size_t(audio));

    const auto probe = testgen::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                     "-of", "csv=p=0", avi.string()});
    EXPECT_EQ(probe.status, 0);
    // ffprobe can exit with 0 and still complain about a file. At this log level a complaint lands
    // in the error output, so that must be empty too.
    EXPECT_EQ(probe.err, "");
    // ffprobe prints one codec per line in stream order, so this comparison also requires the
    // video stream to come before the audio stream.
    std::string codecs;
    if (video) codecs += codec == Codec::Mjpeg ? "mjpeg\n" : "mpeg4\n";
    if (audio) codecs += "pcm_mulaw\n";
    EXPECT_EQ(probe.out, codecs);

    const auto decode = testgen::Run(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", avi.string(), "-f", "framecrc", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "") << "decoding " << avi;
    // framecrc prints one line per decoded frame that begins with the stream number, and header
    // lines that begin with '#'. With at most two streams, the first character is enough to tell
    // them apart.
    std::map<char, size_t> perStream;
    size_t start = 0;
    while (start < decode.out.size()) {
      const size_t end = decode.out.find('\n', start);
      const std::string line = decode.out.substr(start, end - start);
      if (!line.empty() && line[0] != '#') ++perStream[line[0]];
      // A last line without a newline gives npos. Going on would wrap end + 1 to 0 and read the
      // output from the start again without end.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // In a file without video, stream 0 is the audio, and its count of decoded frames is not a
    // count of pictures.
    if (video) {
      EXPECT_EQ(perStream['0'], expected.frames.size());
    }

    const fs::path copy = avi.parent_path() / "copy.bin";
    if (video) {
      // The raw output formats used here write the frames one after another without a container,
      // so the copied stream must equal the plain concatenation.
      Bytes all;
      for (const Bytes& f : expected.frames) all.insert(all.end(), f.begin(), f.end());
      const auto r = testgen::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", avi.string(),
                                   "-map", "0:v", "-c", "copy", "-f",
                                   codec == Codec::Mjpeg ? "mjpeg" : "m4v", copy.string()});
      EXPECT_EQ(r.status, 0) << r.err;
      // Comparing inside EXPECT_TRUE keeps a failure from printing both byte buffers.
      EXPECT_TRUE(testgen::ReadFile(copy) == all) << "video stream differs";
    }
    if (audio) {
      const auto r = testgen::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", avi.string(),
                                   "-map", "0:a", "-c", "copy", "-f", "mulaw", copy.string()});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(testgen::ReadFile(copy) == expected.samples) << "audio stream differs";
      // The audio stream's length is its sample count.
      EXPECT_EQ(info->streams.back().length, expected.samples.size());
    }
    // Both copies use this one name, so the file is removed only after the audio check.
    fs::remove(copy);
  }

  // The fixture is built anew for each test, so every test starts with its own folder, an empty
  // sink and a default report.
  testgen::TempDir dir;
  RecordedSink sink;
  ConvertReport report;
};

// --- modes --------------------------------------------------------------------------------

struct ModeCase {
  // Also becomes the test's name, so it may hold only letters, digits and underscores and must be
  // unique in the table.
  const char* name;
  Codec codec;
  bool hasVideo, hasAudio;
  ConvertMode mode;
  ConvertStatus status;
  const char* message;  // the warning shown, or nullptr
};
// GoogleTest finds this overload through the namespace of ModeCase and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class ModeTest : public ConvertTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, WritesTheStreamsTheModeAndTheRecordingAllow) {
  const ModeCase& c = GetParam();
  RecordingBuilder b;
  // These bytes contain 00 00 01 BA ahead of the first packet. The converter must pass over them
  // without counting damage, because the successful cases expect no message at all.
  b.Raw({0x12, 0x00, 0x00, 0x01, 0xBA, 0x44});  // bytes outside packets
  Content content = Build(b, c.codec, c.hasVideo, c.hasAudio);
  // In the NeitherStream case this is the only packet of the recording, so it must not count as a
  // stream.
  b.Other(0xBD, Bytes(50, 0x33));  // a packet of a kind the converter ignores
  const fs::path pes = Write(b);

  const int32_t result = Convert(pes, c.mode);
  EXPECT_EQ(report.status, c.status) << sink.Texts();
  const bool written = c.status == ConvertStatus::Converted;
  EXPECT_EQ(result, written ? 1 : 0);
  // A refused recording must not leave an AVI file behind, not even an empty one.
  EXPECT_EQ(fs::exists(dir / "rec.avi"), written);
  if (c.message) {
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].caption, "Warning");
    EXPECT_EQ(sink.messages[0].text, c.message);
  } else {
    EXPECT_EQ(sink.Texts(), "");
  }
  if (!written) return;
  // Build describes the whole recording. The stream that the mode drops is removed here, so Verify
  // expects a single stream and the chunk counts below expect 0 for the other.
  if (c.mode == ConvertMode::AudioOnly) content.frames.clear();
  if (c.mode == ConvertMode::VideoOnly) content.samples.clear();
  Verify(dir / "rec.avi", c.codec, content);
  EXPECT_EQ(report.videoChunks, content.frames.size());
  // Each audio packet becomes one chunk. The default 36 frames give 9600 samples, which is 24
  // chunks.
  EXPECT_EQ(report.audioChunks, content.samples.size() / kAudioPacket);
}

// Six combinations write a file and three are refused. A mode that drops a stream still succeeds
// when the other stream exists; it refuses only when the stream it asks for is missing.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"MjpegBothStreams", Codec::Mjpeg, true, true,
                               ConvertMode::VideoAudio, ConvertStatus::Converted, nullptr},
                      ModeCase{"Mpeg4BothStreams", Codec::Mpeg4, true, true,
                               ConvertMode::VideoAudio, ConvertStatus::Converted, nullptr},
                      ModeCase{"Mpeg4VideoOnlyRecording", Codec::Mpeg4, true, false,
                               ConvertMode::VideoAudio, ConvertStatus::Converted, nullptr},
                      ModeCase{"AudioOnlyRecording", Codec::Mjpeg, false, true,
                               ConvertMode::VideoAudio, ConvertStatus::Converted, nullptr},
                      ModeCase{"VideoOnlyModeDropsAudio", Codec::Mjpeg, true, true,
                               ConvertMode::VideoOnly, ConvertStatus::Converted, nullptr},
                      ModeCase{"AudioOnlyModeDropsVideo", Codec::Mpeg4, true, true,
                               ConvertMode::AudioOnly, ConvertStatus::Converted, nullptr},
                      ModeCase{"VideoOnlyModeWithoutVideo", Codec::Mjpeg, false, true,
                               ConvertMode::VideoOnly, ConvertStatus::NoVideo, kTextNoVideo},
                      ModeCase{"AudioOnlyModeWithoutAudio", Codec::Mjpeg, true, false,
                               ConvertMode::AudioOnly, ConvertStatus::NoAudio, kTextNoAudio},
                      ModeCase{"NeitherStream", Codec::Mjpeg, false, false, ConvertMode::VideoAudio,
                               ConvertStatus::NoStreams, kTextNoStreams}),
    [](const auto& info) { return std::string(info.param.name); });

// The two recordings differ in codec, length and the presence of audio. What the converter learned
// from the first, such as having no audio, must not carry over to the second.
TEST_F(ConvertTest, OneConversionObjectServesFilesWithDifferentStreams) {
  RecordingBuilder first, second;
  const Content videoOnly = Build(first, Codec::Mjpeg, true, false, 10);
  const Content both = Build(second, Codec::Mpeg4, true, true, 20);
  const fs::path a = Write(first, "a.pes");
  const fs::path b = Write(second, "b.pes");
  CPesToAvi conv(1, 1);
  EXPECT_EQ(ConvertFile(conv, a, sink, &report), 1);
  EXPECT_EQ(ConvertFile(conv, b, sink, &report), 1);
  EXPECT_EQ(sink.Texts(), "");
  Verify(dir / "a.avi", Codec::Mjpeg, videoOnly);
  Verify(dir / "b.avi", Codec::Mpeg4, both);
}

// --- what the recording tells ---------------------------------------------------------------

TEST_F(ConvertTest, FirstVideoPacketSetsPictureSizeAndTimestampsTheRate) {
  // 90 frames over timestamps base .. base + 5: 90 / 5 = 18 frames per second. The first
  // packet's picture-size code 0x26 gives 704 x 288.
  RecordingBuilder b;
  for (int i = 0; i < 90; ++i) {
    testgen::VideoPacket how;
    // Dividing by 89, the index of the last frame, makes that frame alone reach base + 5: frame 88
    // gives 440 / 89 = 4 and frame 89 gives 445 / 89 = 5.
    how.timestamp = kBase + uint32_t(i * 5 / 89);
    // Later packets carry another code, which must have no effect. The frames themselves are 176 x
    // 144, so the 704 x 288 expected below can come only from the first packet.
    how.pictureCode = i == 0 ? 0x26 : 0x11;
    b.Video(Frames().mjpeg[size_t(i) % Frames().mjpeg.size()], how);
  }
  ASSERT_EQ(Convert(Write(b)), 1);
  const auto info = testgen::InspectAvi(testgen::ReadFile(dir / "rec.avi"), nullptr);
  ASSERT_TRUE(info);
  // Elements 8 and 9 of the AVI main header, counted in 32-bit fields, are the width and the
  // height.
  EXPECT_EQ(info->avih[8], 704u);
  EXPECT_EQ(info->avih[9], 288u);
  EXPECT_EQ(info->streams[0].rate, 18u);
  EXPECT_EQ(info->streams[0].length, 90u);
}

// The last timestamp minus the first is 0 here, which cannot serve as the divisor of the frame
// rate. One second takes its place.
TEST_F(ConvertTest, EqualTimestampsGiveADurationOfOneSecond) {
  RecordingBuilder b;
  Content c;
  for (int i = 0; i < 12; ++i) {
    testgen::VideoPacket how;
    how.timestamp = kBase;
    how.pictureCode = 0x28;
    b.Video(Frames().mjpeg[size_t(i)], how);
    c.frames.push_back(Frames().mjpeg[size_t(i)]);
  }
  ASSERT_EQ(Convert(Write(b)), 1);
  Verify(dir / "rec.avi", Codec::Mjpeg, c);
  const auto info = testgen::InspectAvi(testgen::ReadFile(dir / "rec.avi"), nullptr);
  EXPECT_EQ(info->streams[0].rate, 12u);  // 12 frames in one second
}

TEST_F(ConvertTest, AudioOnlyRecordingTakesItsLengthFromItsSamples) {
  RecordingBuilder b;
  const Content c = Build(b, Codec::Mjpeg, false, true);
  ASSERT_EQ(Convert(Write(b)), 1);
  Verify(dir / "rec.avi", Codec::Mjpeg, c);
  // ffprobe's frame count of a sampled audio stream is its dwLength.
  const auto probe = testgen::Run({"ffprobe", "-v", "error", "-show_entries", "stream=nb_frames",
                                   "-of", "csv=p=0", (dir / "rec.avi").string()});
  EXPECT_EQ(probe.out, std::to_string(c.samples.size()) + "\n");
}

TEST_F(ConvertTest, FramesHoldingStartCodesSurviveBoundedAndUnboundedPackets) {
  const auto& with = Frames().mjpeg320WithStartCode;
  const auto& plain = Frames().mjpeg320Plain;
  ASSERT_FALSE(with.empty()) << "no test frame holds a start code";
  ASSERT_FALSE(plain.empty());
  // Bounded packets are read whole: a start code inside the frame is data. Frames without
  // one also go into unbounded packets, which run to the next packet start.
  RecordingBuilder b;
  Content c;
  for (size_t i = 0; i < 24; ++i) {
    testgen::VideoPacket how;
    how.pictureCode = 0x14;
    how.timestamp = kBase + uint32_t(i / 12);
    how.framing = Framing::Bounded;
    // Odd frames hold a start code and even ones do not. Unbounded framing is chosen only for
    // multiples of 4, which are even, so no frame with a start code goes into a packet that would
    // end at it.
    const Bytes& f = i % 2 ? with[i % with.size()] : plain[i % plain.size()];
    if (i % 4 == 0) how.framing = Framing::Unbounded;
    b.Video(f, how);
    // Frames 0, 3, ... 21 are each followed by the same 200 samples, which makes 8 audio packets.
    // They all have one length, so the expected samples need no padding.
    if (i % 3 == 0) b.Audio(Bytes(Frames().mulaw.begin(), Frames().mulaw.begin() + 200));
    c.frames.push_back(f);
  }
  ASSERT_EQ(Convert(Write(b)), 1);
  EXPECT_EQ(sink.Texts(), "");
  EXPECT_EQ(report.videoChunks, 24u);
  c.samples.clear();
  for (int i = 0; i < 8; ++i) {
    c.samples.insert(c.samples.end(), Frames().mulaw.begin(), Frames().mulaw.begin() + 200);
  }
  Verify(dir / "rec.avi", Codec::Mjpeg, c);
}

TEST_F(ConvertTest, AviIsWrittenNextToTheRecordingInAFolderWithADot) {
  RecordingBuilder b;
  const Content c = Build(b, Codec::Mjpeg, true, true, 10);
  const fs::path pes = Write(b, "cam.v1.2/day.one/front.pes");
  ASSERT_EQ(Convert(pes), 1);
  EXPECT_EQ(report.output, dir / "cam.v1.2/day.one/front.avi");
  Verify(dir / "cam.v1.2/day.one/front.avi", Codec::Mjpeg, c);
}

// The converter reads the recording several times, yet progress must run as one rising sequence
// and not start over with each reading. Equal values in a row are allowed.
TEST_F(ConvertTest, ProgressGrowsToTheRecordingSize) {
  RecordingBuilder b;
  Build(b, Codec::Mjpeg, true, true);
  const fs::path pes = Write(b);
  ASSERT_EQ(Convert(pes), 1);
  ASSERT_FALSE(sink.progress.empty());
  uint64_t last = 0;
  for (const auto& [done, total] : sink.progress) {
    EXPECT_GE(done, last);
    EXPECT_EQ(total, fs::file_size(pes));
    last = done;
  }
  EXPECT_EQ(last, fs::file_size(pes));
}

// --- damaged recordings ---------------------------------------------------------------------

struct DamageCase {
  // DamageTest also compares this name to recognise the case that ends the file, so renaming that
  // case means changing the test as well.
  const char* name;
  // Adds the damage to a recording of good frames and samples; returns what the AVI must
  // hold beyond the good content (samples a short audio packet leaves after padding).
  void (*damage)(RecordingBuilder& b, Content& c);
  uint32_t damaged;  // packets reported as skipped
};
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DamageTest : public ConvertTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, SkipsOrPadsTheDamageAndConvertsTheRest) {
  const DamageCase& c = GetParam();
  RecordingBuilder b;
  Content content = Build(b, Codec::Mjpeg, true, true, 12);
  c.damage(b, content);
  // Good packets after the damage are converted too (unless the damage ends the file).
  RecordingBuilder tail;
  const Content more = Build(tail, Codec::Mjpeg, true, true, 6);
  // The header of this case announces 0x1000 body bytes. Packets added after it would be taken as
  // part of that body, so the tail is left out.
  const bool endsFile = std::string(c.name) == "BodyCutShortByEndOfFile";
  if (!endsFile) {
    b.Raw(tail.bytes());
    content.frames.insert(content.frames.end(), more.frames.begin(), more.frames.end());
    content.samples.insert(content.samples.end(), more.samples.begin(), more.samples.end());
  }
  ASSERT_EQ(Convert(Write(b)), 1) << sink.Texts();
  EXPECT_EQ(report.status, ConvertStatus::Converted);
  EXPECT_EQ(report.damagedPackets, c.damaged);
  if (c.damaged > 0) {
    // However many packets were skipped, there is one warning for the file, and the status stays
    // Converted.
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].severity, Severity::Warning);
  } else {
    EXPECT_TRUE(sink.messages.empty());
  }
  Verify(dir / "rec.avi", Codec::Mjpeg, content);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamageTest,
    ::testing::Values(DamageCase{"HeaderLengthPastPacketEnd",
                                 [](RecordingBuilder& b, Content&) {
                                   // H = 255 in a packet of 44 bytes.
                                   Bytes body{0x80, 0x80, 0xFF};
                                   // With the 4 bytes of start code and id and the 2 bytes of
                                   // length, 38 body bytes make the packet of 44.
                                   body.resize(38, 0x21);
                                   b.Other(0xD0, body);
                                 },
                                 1},
                      DamageCase{"VideoPacketWithoutPrivateHeader",
                                 [](RecordingBuilder& b, Content&) {
                                   // The header length is 0 and JPEG data follows at once, where
                                   // the private header should be. The packet is skipped although
                                   // it holds data.
                                   b.Other(0xD0, {0x80, 0x80, 0, 0xFF, 0xD8});
                                 },
                                 1},
                      DamageCase{"VideoPacketOfZeros",
                                 [](RecordingBuilder& b, Content&) {
                                   testgen::VideoPacket how;
                                   // There is no frame, only zeros. Once the padding is removed
                                   // nothing is left to store, so the packet counts as damaged.
                                   how.zeroPadding = 100;
                                   b.Video({}, how);
                                 },
                                 1},
                      DamageCase{"AudioPacketWithoutSamples",
                                 [](RecordingBuilder& b, Content&) { b.Audio({}); }, 1},
                      DamageCase{"AudioPacketShorterThanTheChunkSize",
                                 [](RecordingBuilder& b, Content& c) {
                                   const Bytes few(Frames().mulaw.begin(),
                                                   Frames().mulaw.begin() + 150);
                                   b.Audio(few);
                                   c.samples.insert(c.samples.end(), few.begin(), few.end());
                                   // The chunk size is 400, so 150 samples are filled up with 250
                                   // bytes of 0xFF, which is silence in mu-law. No sample is lost,
                                   // so the packet does not count as damaged.
                                   c.samples.resize(c.samples.size() + kAudioPacket - 150, 0xFF);
                                 },
                                 0},
                      DamageCase{"UnboundedPacketBeyondTheBound",
                                 [](RecordingBuilder& b, Content&) {
                                   testgen::VideoPacket how;
                                   how.framing = Framing::Unbounded;
                                   // 17 MiB of 0x5A contain no packet start, so the packet passes
                                   // the converter's bound before an end is found. The good
                                   // packets after it must still be converted.
                                   b.Video(Bytes(17 << 20, 0x5A), how);
                                 },
                                 1},
                      DamageCase{"BodyCutShortByEndOfFile",
                                 [](RecordingBuilder& b, Content&) {
                                   b.Raw({0, 0, 1, 0xD0, 0x10, 0x00, 0x80, 0x80, 39, 1, 2, 3});
                                 },
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- lengths past the AVI 1.0 limit -------------------------------------------------------------

// The same recording under limits lowered to reach them with a small file: at the AVI 1.0
// limit the file is the AVI 1.0 one; past it OpenDML holds everything, in one RIFF or many;
// only what OpenDML cannot hold is cut, and said so.
struct LengthCase {
  const char* name;
  int64_t fileSizeBelowAvi1;  // the AVI 1.0 limit: the AVI 1.0 file's size minus this
  int64_t riffSize;
  uint32_t stdEntries, superEntries;
  // The longest stream allowed, in frames for video and in samples for audio.
  uint64_t streamLength;
  bool openDml;
  // Cases that set this are built without audio, so the video stream alone reaches the limit and
  // the number of frames kept can be worked out exactly.
  size_t framesKept;      // 0: all
  const char* truncated;  // the warning, or nullptr
};
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class LengthTest : public ConvertTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthTest, Avi1UpToItsLimitOpenDmlPastIt) {
  const LengthCase& c = GetParam();
  RecordingBuilder b;
  Content content = Build(b, Codec::Mjpeg, true, c.framesKept == 0, 48);
  const fs::path pes = Write(b);
  ASSERT_EQ(Convert(pes), 1);
  // This must be read before the second conversion, which replaces the file of the same name.
  const Bytes avi1 = testgen::ReadFile(dir / "rec.avi");
  const std::optional<AviInfo> plain = testgen::InspectAvi(avi1, nullptr);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->dmlhFrames);

  CPesToAvi conv(1, 1);
  AviLimits limits;
  // The smallest AVI 1.0 limit that holds the file leaves room for 4 closing zero bytes.
  limits.fileSize = int64_t(avi1.size() + 4 - plain->closingZeros) - c.fileSizeBelowAvi1;
  limits.riffSize = c.riffSize;
  limits.stdIndexEntries = c.stdEntries;
  limits.superIndexEntries = c.superEntries;
  limits.streamLength = c.streamLength;
  // The limits have to be set before ConvertFile is called. The reference file above came from
  // another converter with its default limits.
  conv.SetLimits(limits);
  sink.messages.clear();
  ASSERT_EQ(ConvertFile(conv, pes, sink, &report), 1);
  const Bytes file = testgen::ReadFile(dir / "rec.avi");
  if (!c.openDml) {
    // A file that just fits the limit must match the reference byte for byte, so the lowered
    // limits change nothing until they are passed.
    EXPECT_TRUE(file == avi1);
  }
  const auto info = testgen::InspectAvi(file, nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dmlhFrames.has_value(), c.openDml);
  if (c.truncated) {
    EXPECT_EQ(report.status, ConvertStatus::Truncated);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, c.truncated);
    // Truncation keeps the start of the recording, so the expected frames are cut from the end.
    // Verify then requires the shortened file to decode without errors.
    content.frames.resize(c.framesKept);
  } else {
    EXPECT_EQ(report.status, ConvertStatus::Converted);
    EXPECT_EQ(sink.Texts(), "");
  }
  Verify(dir / "rec.avi", Codec::Mjpeg, content);
}

// AtTheAvi1Limit and OneBytePast differ by a single byte and sit on the two sides of the switch to
// OpenDML. In IndexFull, 3 super index entries each lead to an index of 4 chunks, so 3 * 4 = 12
// frames fit. StreamLength stops after 10 frames although its index has room.
INSTANTIATE_TEST_SUITE_P(
    Limits, LengthTest,
    ::testing::Values(
        LengthCase{"AtTheAvi1Limit", 0, kMaxRiffSize, kStdIndexEntries, kSuperIndexEntries,
                   0xFFFFFFFF, false, 0, nullptr},
        LengthCase{"OneBytePast", 1, kMaxRiffSize, kStdIndexEntries, kSuperIndexEntries, 0xFFFFFFFF,
                   true, 0, nullptr},
        LengthCase{"ManyRiffsAndIndexes", 1, 60000, 7, 64, 0xFFFFFFFF, true, 0, nullptr},
        LengthCase{"StreamLength", 1, kMaxRiffSize, kStdIndexEntries, kSuperIndexEntries, 10, true,
                   10, kTextTruncatedLength},
        LengthCase{"IndexFull", 1, kMaxRiffSize, 4, 3, 0xFFFFFFFF, true, 12, kTextTruncatedIndex}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failures -------------------------------------------------------------------------------

TEST_F(ConvertTest, RecordingThatCannotBeOpenedIsReported) {
  fs::create_directory(dir / "folder.pes");
  ASSERT_EQ(mkfifo((dir / "pipe.pes").c_str(), 0600), 0);  // would block a plain open
  for (const char* name : {"missing.pes", "folder.pes", "pipe.pes"}) {
    sink.messages.clear();
    EXPECT_EQ(Convert(dir / name), 0) << name;
    EXPECT_EQ(report.status, ConvertStatus::OpenFailed) << name;
    ASSERT_EQ(sink.messages.size(), 1u) << name;
    EXPECT_EQ(sink.messages[0].caption, "info");
    EXPECT_EQ(sink.messages[0].text, "Couldn't open the file!");
    // The folder and the pipe exist, so the reason must be filled in for a path of the wrong kind
    // as well as for a missing one.
    EXPECT_FALSE(sink.messages[0].detail.empty());
  }
}

TEST_F(ConvertTest, AviThatCannotBeCreatedIsReportedAndTheNextFileConverts) {
  RecordingBuilder b;
  const Content c = Build(b, Codec::Mjpeg, true, true, 6);
  const fs::path first = Write(b, "first.pes");
  const fs::path second = Write(b, "second.pes");
  // A folder cannot be replaced by a file, so the conversion fails on its output although the
  // recording itself is good.
  fs::create_directory(dir / "first.avi");  // a folder where the AVI file should go
  CPesToAvi conv(1, 1);
  EXPECT_EQ(ConvertFile(conv, first, sink, &report), 0);
  EXPECT_EQ(report.status, ConvertStatus::CreateFailed);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].text, "error: file create error " + (dir / "first.avi").string());
  // The same converter is used again, so the failure before must not have left it unusable. Both
  // recordings were written from one builder, which is why `c` describes this one too.
  EXPECT_EQ(ConvertFile(conv, second, sink, &report), 1);
  Verify(dir / "second.avi", Codec::Mjpeg, c);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Neither the failed conversion nor the successful one may leave an unfinished file with this
    // extension in the folder.
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

// The output path of odd.avi is odd.avi itself, so writing it would destroy the source. The
// conversion is refused, and the recording must keep its exact bytes.
TEST_F(ConvertTest, RecordingNamedLikeItsAviIsNotOverwritten) {
  RecordingBuilder b;
  Build(b, Codec::Mjpeg, true, true, 6);
  const fs::path pes = Write(b, "odd.avi");
  EXPECT_EQ(Convert(pes), 0);
  EXPECT_EQ(report.status, ConvertStatus::CreateFailed);
  EXPECT_EQ(testgen::ReadFile(pes), b.bytes());
}

TEST(OutputPathTest, ReplacesTheExtensionOfTheFileNameOnly) {
  // std::filesystem takes a leading dot as part of the name, so ".pes" has no extension and
  // becomes ".pes.avi". In "/d.x/a" the only dot belongs to the folder, so ".avi" is added.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/d/a.pes", "/d/a.avi"}, {"/d.x/a.pes", "/d.x/a.avi"}, {"/d.x/a", "/d.x/a.avi"},
               {"a.b.pes", "a.b.avi"},   {"/d/A.PES", "/d/A.avi"},     {"/d/.pes", "/d/.pes.avi"}};
  for (const auto& c : cases) EXPECT_EQ(OutputPathOf(c.in), fs::path(c.out)) << c.in;
}

TEST(CollectRecordingsTest, FoldersGiveTheirOwnRecordingsOnly) {
  testgen::TempDir dir;
  for (const char* name : {"b.pes", "a.PES", "c.avi", "d.pes.txt", "sub/e.pes"}) {
    fs::create_directories((dir / name).parent_path());
    // One byte is enough, because collecting goes by name and file type and does not need a real
    // recording.
    testgen::WriteFile(dir / name, {1});
  }
  fs::create_directory(dir / "f.pes");  // a folder, not a recording
  fs::create_directory(dir / "empty");
  const auto entries = CollectRecordings(
      {dir.path(), dir / "b.pes", dir / "missing.pes", dir / "empty", dir / "sub/../a.PES"});
  std::vector<std::string> got;
  for (const auto& e : entries) {
    // The mark " !" stands for an entry with an error, so one list of strings checks the paths,
    // their order and the errors together.
    got.push_back(fs::relative(e.path, dir.path()).string() + (e.error.empty() ? "" : " !"));
  }
  // The folder's own files come first, sorted, and b.pes and sub/../a.PES then add nothing because
  // they name files already in the list. The missing path stays without an error, while the empty
  // folder gets one.
  EXPECT_EQ(got, (std::vector<std::string>{"a.PES", "b.pes", "missing.pes", "empty !"}));
}

}  // namespace
}  // namespace vsp::converter
