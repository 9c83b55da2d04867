// Recordings written by the stand-in control, read back with the converter's own packet reader:
// packet layout, payloads that cannot be recorded, files begun anew at their limits, the status
// values, and files that are never replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/pes/PesPacket.h"
#include "converter/testgen/Tools.h"
#include "testbed/core/ControlMembers.h"
#include "testbed/core/PesWriter.h"
#include "testbed/core/Recorder.h"
#include "testbed/tests/PesReadBack.h"

namespace vsp::testbed {
namespace {

namespace fs = std::filesystem;
namespace conv = vsp::converter;
using testing::ReadBack;
using testing::ReadPacket;

// A payload shaped like a JPEG picture (SOI ... EOI) with start-code-like bytes inside, which a
// packet with a length field carries as plain data.
Bytes FakeJpeg(size_t size, uint8_t fill) {
  Bytes b(size, fill);
  // Below four bytes the two markers would overlap or fall outside the buffer. With size 1, size -
  // 2 would wrap around to a huge index.
  if (size >= 4) {
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[size - 2] = 0xFF;
    b[size - 1] = 0xD9;
  }
  // The bytes 00 00 01 E0 look like the start of a video packet. The size check keeps them clear
  // of the end marker, so a reader that searched for start codes instead of using the length would
  // split such a picture.
  if (size > 40) {
    b[20] = 0x00;
    b[21] = 0x00;
    b[22] = 0x01;
    b[23] = 0xE0;
  }
  return b;
}

TEST(PesWriterTest, PacketsReadBackWithTheConvertersReader) {
  converter::testgen::TempDir dir;
  const fs::path path = dir / "a.pes";
  // An ordinary picture with the false start code inside, one at the payload limit, and the
  // smallest that still has both markers.
  const std::vector<Bytes> frames = {FakeJpeg(100, 0x11), FakeJpeg(kMaxVideoPayload, 0x22),
                                     FakeJpeg(4, 0x33)};
  const Bytes samples(800, 0x7F);
  PesWriter w;
  ASSERT_TRUE(w.Create(path));
  uint32_t seq = 0;
  for (const Bytes& f : frames) {
    PacketError error;
    // error has no initial value, so BuildVideoPacket has to set it on success as well for the
    // next check to mean anything.
    const Bytes v = BuildVideoPacket(f, {1700000000 + seq, 250}, 0x12, seq, &error);
    ASSERT_EQ(error, PacketError::None);
    ASSERT_TRUE(w.Write(v));
    ASSERT_TRUE(w.Write(BuildAudioPacket(samples, {1700000000 + seq, 250})));
    ++seq;
  }
  // The file is read back by its path below, so it must be closed, and closed successfully, before
  // that.
  ASSERT_TRUE(w.Close());

  uint32_t damaged = 0;
  const auto packets = ReadBack(path, &damaged);
  EXPECT_EQ(damaged, 0u);
  // Three frames, each followed by one audio packet, give six packets: video at the even positions
  // 0, 2, 4 and audio at the odd ones.
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const ReadPacket& v = packets[2 * i];
    EXPECT_EQ(v.kind, conv::PacketKind::MotionJpeg);
    EXPECT_TRUE(v.payload == frames[i]) << "frame " << i;
    EXPECT_EQ(v.timestamp, 1700000000 + i);
    EXPECT_EQ(v.pictureCode, 0x12);
    const ReadPacket& a = packets[2 * i + 1];
    EXPECT_EQ(a.kind, conv::PacketKind::Audio);
    EXPECT_TRUE(a.payload == samples);
  }
}

TEST(PesWriterTest, PayloadsThatCannotBeRecorded) {
  // FakeJpeg ends in D9. Overwriting just that last byte leaves the final zero as the sole reason
  // to refuse this payload.
  Bytes endsInZero = FakeJpeg(50, 0x44);
  endsInZero.back() = 0;
  const struct {
    const char* what;
    Bytes payload;
    PacketError error;
  } video[] = {
      {"empty", {}, PacketError::EmptyPayload},
      {"one byte too long", FakeJpeg(kMaxVideoPayload + 1, 0x55), PacketError::TooLarge},
      {"ends in zero", endsInZero, PacketError::EndsInZero},
  };
  // A refused payload gives an empty packet together with the reason. error starts as None, so a
  // builder that forgot to set it would fail here.
  for (const auto& c : video) {
    PacketError error = PacketError::None;
    EXPECT_TRUE(BuildVideoPacket(c.payload, {}, 0x12, 0, &error).empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  PacketError error = PacketError::None;
  EXPECT_TRUE(BuildAudioPacket(Bytes(kMaxAudioSamples + 1, 1), {}, &error).empty());
  EXPECT_EQ(error, PacketError::TooLarge);
  // The largest audio packet is 6 bytes up to and including its length field plus the 65535 that a
  // 16-bit length can count: 65541, or 0x10005. This call also shows that the error argument may
  // be left out.
  EXPECT_EQ(BuildAudioPacket(Bytes(kMaxAudioSamples, 1), {}).size(), 0x10005u);
}

TEST(PesWriterTest, PictureSizeCodes) {
  EXPECT_EQ(PictureSizeCode(640, 480), 0x12);
  EXPECT_EQ(PictureSizeCode(352, 240), 0x13);
  EXPECT_EQ(PictureSizeCode(704, 288), 0x26);
  EXPECT_EQ(PictureSizeCode(176, 144), 0x28);
  // A size without a code of its own gives 0, not the nearest code.
  EXPECT_EQ(PictureSizeCode(1920, 1080), 0);
  // A round trip through the converter's table: code to size and back must give the same code, so
  // writer and reader cannot drift apart.
  for (uint8_t code : {0x11, 0x14, 0x18, 0x21, 0x25}) {
    const auto size = conv::LookupPictureSize(code, {});
    EXPECT_EQ(PictureSizeCode(size.width, size.height), code);
  }
}

// A recorder in a temporary folder that keeps every status and finished file.
class RecorderTest : public ::testing::Test {
 protected:
  // Both callbacks capture this and append to the fixture's vectors, so those have to exist for as
  // long as the recorder may call back.
  RecorderTest()
      : recorder({[this](int32_t s) { statuses.push_back(s); },
                  [this](const fs::path& p, int16_t type) {
                    done.push_back({p, type});
                  }}) {}

  // A limit of 0 means no limit, so the defaults keep a recording in a single file.
  RecordSettings Settings(int32_t seconds = 0, int32_t mb = 0) {
    RecordSettings s;
    s.folder = dir.path();
    s.fileTimeSeconds = seconds;
    s.fileLengthMB = mb;
    s.fileType = kFileTypeAvi;
    return s;
  }

  size_t VideoPacketsIn(const std::vector<fs::path>& files) {
    size_t n = 0;
    for (const auto& f : files) {
      for (const auto& p : ReadBack(f)) n += conv::IsVideo(p.kind);
    }
    return n;
  }

  // The order of these members matters. The recorder comes last, so it is destroyed first, while
  // the vectors its callbacks fill and the folder it writes to still exist.
  converter::testgen::TempDir dir;
  std::vector<int32_t> statuses;
  std::vector<std::pair<fs::path, int16_t>> done;
  Recorder recorder;
};

TEST_F(RecorderTest, StartFailures) {
  std::FILE* f = std::fopen((dir / "plain-file").c_str(), "w");
  std::fclose(f);
  // The first three folders are refused by the path check. /proc is an existing folder, so it
  // passes that check and fails when the file is created, which has its own status.
  const struct {
    const char* what;
    fs::path folder;
    int32_t status;
  } cases[] = {
      {"empty path", "", kRecordPathInvalid},
      {"missing folder", dir / "missing", kRecordPathInvalid},
      {"a file, not a folder", dir / "plain-file", kRecordPathInvalid},
      {"a folder that takes no files", "/proc", kRecordCreateFailed},
  };
  for (const auto& c : cases) {
    statuses.clear();
    RecordSettings s = Settings();
    s.folder = c.folder;
    EXPECT_EQ(recorder.Start(s, 1700000000), c.status) << c.what;
    // A failed start reports its status exactly once, with the same value that Start returns, and
    // leaves the recorder inactive so that it can be started again.
    EXPECT_EQ(statuses, std::vector<int32_t>{c.status}) << c.what;
    EXPECT_FALSE(recorder.active()) << c.what;
  }
}

TEST_F(RecorderTest, StartRecordStop) {
  ASSERT_EQ(recorder.Start(Settings(), 1700000000), 0);
  EXPECT_EQ(recorder.Start(Settings(), 1700000000), 1);  // already recording
  for (uint32_t i = 0; i < 10; ++i) {
    // Five frames share each second, so the ten frames cover two seconds. The fill i + 1 tells the
    // frames apart when they are read back.
    recorder.AddVideo(FakeJpeg(1000, uint8_t(i + 1)), {1700000000 + i / 5, 0}, 0x12);
    recorder.AddAudio(Bytes(800, 0x55), {1700000000 + i / 5, 0});
  }
  EXPECT_EQ(recorder.Stop(), 0);
  EXPECT_EQ(recorder.Stop(), 1);
  // The refused second Start and second Stop add no status of their own.
  EXPECT_EQ(statuses, (std::vector<int32_t>{kRecordStart, kRecordRecording, kRecordStop}));
  ASSERT_EQ(recorder.files().size(), 1u);
  const fs::path file = recorder.files()[0];
  EXPECT_EQ(file.extension(), ".pes");
  EXPECT_EQ(file.filename().string().rfind("CH1_", 0), 0u) << file;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, file);
  // The recorder hands on the file type unchanged; the file it writes is a .pes all the same.
  EXPECT_EQ(done[0].second, kFileTypeAvi);
  const auto packets = ReadBack(file);
  ASSERT_EQ(packets.size(), 20u);
  // Ten video and ten audio packets alternate, so index 18 is the tenth frame, made with i = 9 and
  // therefore fill 10.
  EXPECT_TRUE(packets[18].payload == FakeJpeg(1000, 10));
}

TEST_F(RecorderTest, AStoppedRecordingWithoutPacketsLeavesNoFile) {
  ASSERT_EQ(recorder.Start(Settings(), 1700000000), 0);
  EXPECT_EQ(recorder.Stop(), 0);
  // Without a packet the recording status is not sent, no finished file is handed on and the
  // folder stays empty.
  EXPECT_EQ(statuses, (std::vector<int32_t>{kRecordStart, kRecordStop}));
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RecorderTest, NewFilesAtTheLimitsLoseNoPacket) {
  // The time case has 35 frames in seconds 0 to 6, split as 0-1, 2-3, 4-5 and 6: four files. In
  // the size case 17 frames take 1020000 bytes and an 18th would pass 1048576, so 40 frames split
  // into 17, 17 and 6: three files.
  const struct {
    const char* what;
    int32_t seconds, mb;
    size_t frameSize;
    uint32_t framesPerSecond;
    size_t files;
  } cases[] = {
      {"time limit 2 s, 7 s of frames", 2, 0, 500, 5, 4},
      {"size limit 1 MiB, 40 frames of 60000 bytes", 0, 1, 60000, 5, 3},
      {"no limits", 0, 0, 60000, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    statuses.clear();
    done.clear();
    ASSERT_EQ(recorder.Start(Settings(c.seconds, c.mb), 1700000000), 0);
    const uint32_t frames = c.seconds ? 7 * c.framesPerSecond : 40;
    for (uint32_t i = 0; i < frames; ++i) {
      recorder.AddVideo(FakeJpeg(c.frameSize, uint8_t(1 + i % 200)),
                        {1700000000 + i / c.framesPerSecond, 0}, 0x12);
    }
    ASSERT_EQ(recorder.Stop(), 0);
    // The recorder is reused from case to case, so files() has to list the current recording
    // alone.
    EXPECT_EQ(recorder.files().size(), c.files);
    EXPECT_EQ(done.size(), c.files);
    EXPECT_EQ(VideoPacketsIn(recorder.files()), frames);
    for (const auto& f : recorder.files()) {
      if (c.mb) {
        // The limit is tested before a packet is written, not after, so a file never goes past it.
        EXPECT_LE(fs::file_size(f), uint64_t(c.mb) << 20) << f;
      }
    }
    // Start and recording are reported once for the whole recording. Files after the first add one
    // new-file status each, so four files give three.
    std::vector<int32_t> expected = {kRecordStart, kRecordRecording};
    for (size_t i = 1; i < c.files; ++i) expected.push_back(kRecordNewFile);
    expected.push_back(kRecordStop);
    EXPECT_EQ(statuses, expected);
  }
}

TEST_F(RecorderTest, FilesBegunInTheSameSecondAndExistingFilesAreKept) {
  // The first name is taken by a file of the user's.
  RecordSettings s = Settings(0, 1);
  ASSERT_EQ(recorder.Start(s, 1700000000), 0);
  recorder.AddVideo(FakeJpeg(100, 1), {1700000000, 0}, 0x12);
  ASSERT_EQ(recorder.Stop(), 0);
  const fs::path taken = recorder.files().at(0);
  // Recording once shows which name this start time leads to. Its contents are then replaced, so
  // any later write to that file would be noticed.
  converter::testgen::WriteFile(taken, Bytes{'m', 'i', 'n', 'e'});

  // The start time and all frame times are the same second, so the three files of this recording
  // would all get the taken name without a numbered suffix.
  ASSERT_EQ(recorder.Start(s, 1700000000), 0);
  for (int i = 0; i < 40; ++i) recorder.AddVideo(FakeJpeg(60000, 2), {1700000000, 0}, 0x12);
  ASSERT_EQ(recorder.Stop(), 0);
  ASSERT_EQ(recorder.files().size(), 3u);
  std::vector<std::string> names;
  for (const auto& f : recorder.files()) names.push_back(f.filename().string());
  const std::string stem = taken.stem().string();
  EXPECT_EQ(names, (std::vector<std::string>{stem + "_2.pes", stem + "_3.pes", stem + "_4.pes"}));
  EXPECT_TRUE(converter::testgen::ReadFile(taken) == (Bytes{'m', 'i', 'n', 'e'}));
}

TEST_F(RecorderTest, AFailedWriteEndsTheRecordingAndKeepsWhatWasWritten) {
  // The file size limit of the process makes writes past 200000 bytes fail.
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
  // an error that the recorder can handle.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
  limit.rlim_cur = 200000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  ASSERT_EQ(recorder.Start(Settings(), 1700000000), 0);
  // Six frames of 30000 bytes fit in 200000 and a seventh does not, so twenty are more than enough
  // to reach the failure.
  for (int i = 0; i < 20 && recorder.active(); ++i) {
    recorder.AddVideo(FakeJpeg(30000, 3), {1700000000, 0}, 0x12);
  }
  // The results are stored and the process-wide limit and signal action put back before anything
  // is checked, because a failed ASSERT returns at once and would leave them in force for later
  // tests.
  const bool stillActive = recorder.active();
  const int32_t stop = recorder.Stop();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(stillActive);
  // The failed write has already ended the recording, so Stop finds nothing to stop.
  EXPECT_EQ(stop, 1);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), kRecordWriteFailed);
  ASSERT_EQ(recorder.files().size(), 1u);
  const uint64_t size = fs::file_size(recorder.files()[0]);
  EXPECT_GT(size, 100000u);
  EXPECT_LE(size, 200000u);
  EXPECT_TRUE(done.empty());  // an incomplete file is not handed on for conversion
  // What reached the disk must still be readable as packets, even if the last one was cut short.
  EXPECT_GE(ReadBack(recorder.files()[0]).size(), 3u);
}

}  // namespace
}  // namespace vsp::testbed
