// Helpers around outside programs for the converter's tests and tools: running a program,
// encoding real frames and samples with ffmpeg's test sources, temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "converter/testgen/Recording.h"
#include "tests/support/TempFolder.h"

namespace vsp::converter::testgen {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run or died by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) with no standard input and collects its output.
RunResult Run(const std::vector<std::string>& argv);

// A folder under $TMPDIR (or /tmp) removed with everything in it when the object goes.
using TempDir = vsp::testing::TempFolder;

enum class VideoCodec { MotionJpeg, Mpeg4 };

struct FrameRequest {
  VideoCodec codec = VideoCodec::MotionJpeg;
  int width = 176;
  int height = 144;
  int count = 10;
  int gop = 5;                     // MPEG-4: a key frame every gop frames
  int quality = 5;                 // ffmpeg's -q:v
  std::string source = "testsrc";  // lavfi source
};

// Encoded frames, one per element, each ready to be one video payload (MPEG-4 frames shaped as
// the server records them). nullopt when ffmpeg fails.
std::optional<std::vector<Bytes>> EncodeFrames(const FrameRequest& request);

// G.711 mu-law samples of a sine tone, 8000 per second.
std::optional<Bytes> EncodeMulaw(double seconds, int frequency = 440);

}  // namespace vsp::converter::testgen
