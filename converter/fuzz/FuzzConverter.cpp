// Arbitrary bytes as a recording, through the packet scanner and the AVI writer.
//
// The first byte chooses the path: a whole conversion in one of the three modes, or the
// scanner feeding the writer directly with track settings taken from the next bytes (chunk
// sizes and file size limits the converter would not choose). Every AVI written must read back
// as a well-formed file; anything else stops the run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "converter/avi/PesToAvi.h"
#include "converter/job/ConvertFile.h"
#include "converter/pes/NextPacket.h"
#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;
using namespace vsp::converter;

namespace {

struct QuietSink : MessageSink {
  void Show(const Message&) override {}
};

const fs::path& WorkDir() {
  static const vsp::testing::TempFolder dir("ombconv-fuzz");
  return dir.path();
}

void ExpectWellFormed(const fs::path& avi) {
  std::string error;
  if (!testgen::InspectAvi(testgen::ReadFile(avi), &error)) {
    std::fprintf(stderr, "malformed AVI: %s\n", error.c_str());
    std::abort();
  }
  fs::remove(avi);
}

void Convert(const uint8_t* data, size_t size, ConvertMode mode) {
  const fs::path pes = WorkDir() / "in.pes";
  if (!testgen::WriteFile(pes, testgen::Bytes(data, data + size))) std::abort();
  CPesToAvi conv(VideoModeOf(mode), AudioModeOf(mode));
  QuietSink sink;
  ConvertReport report;
  if (ConvertFile(conv, pes, sink, &report) == 1) ExpectWellFormed(report.output);
}

void ScanIntoWriter(const uint8_t* data, size_t size) {
  if (size < 4) return;
  TrackTable tracks;
  AVI_TRACK& t = tracks[0];
  t.videoEnabled = data[0] & 1;
  t.audioEnabled = (data[0] >> 1) & 1;
  t.codec = data[0] & 4 ? kCodecMpeg4 : kCodecMotionJpeg;
  t.audioChunkSize = int32_t(int8_t(data[1])) * 3;  // negative, zero and small sizes
  CPesToAvi conv(1, 1);
  if (data[0] & 8) {
    // OpenDML with small RIFFs and indexes.
    AviLimits limits;
    limits.fileSize = 0;
    limits.riffSize = int64_t(data[2]) * 64 + 200;
    limits.stdIndexEntries = 1 + data[3] % 8;
    limits.superIndexEntries = 1 + data[2] % 16;
    conv.SetLimits(limits);
    t.plan.Add(1);
  } else {
    conv.SetFileSizeLimit(int64_t(data[2]) * 64 + 200);
  }
  conv.SetDuration(int8_t(data[3]));
  data += 4;
  size -= 4;

  std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return;
  const fs::path avi = WorkDir() / "direct.avi";
  if (conv.Begin(tracks, avi.string()) != kTrackOk) std::abort();
  PacketBuffer buffer;
  size_t length = 0;
  while (NextPacket(in, buffer, length) == 1) {
    if (length > buffer.capacity()) std::abort();
    conv.AddPacket(t, buffer.data(), length);
  }
  std::fclose(in);
  if (conv.Finish(tracks) != kTrackOk) std::abort();
  if (t.videoEnabled || t.audioEnabled) ExpectWellFormed(avi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      Convert(data + 1, size - 1, ConvertMode::VideoAudio);
      break;
    case 1:
      Convert(data + 1, size - 1, ConvertMode::VideoOnly);
      break;
    case 2:
      Convert(data + 1, size - 1, ConvertMode::AudioOnly);
      break;
    default:
      ScanIntoWriter(data + 1, size - 1);
      break;
  }
  return 0;
}
