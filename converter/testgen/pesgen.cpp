// pesgen: writes a ".pes" recording of real encoded frames (ffmpeg's test source) and mu-law
// samples, laid out as the video server records them. A set of distinct frames is encoded once
// and repeated until the recording has the requested size or length. Optionally writes the same
// frames and samples as raw streams (a Motion JPEG or MPEG-4 elementary stream and raw mu-law),
// from which other containers can be made for comparison.
//
// Each distinct frame's packet is built once and written again with its timestamp changed, so
// multi-gigabyte recordings take about as long as writing their bytes. --frame-bytes pads each
// Motion JPEG frame with application segments (which decoders skip) up to that size: big
// recordings with few frames, cheap to decode in full.
//
//   pesgen --out FILE [--codec mjpeg|mpeg4] [--size WxH] [--distinct N] [--quality Q]
//          [--megabytes M | --seconds S] [--audio-packet SAMPLES] [--frame-bytes N]
//          [--no-audio] [--no-video] [--video-out FILE] [--audio-out FILE]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"

using namespace vsp::converter::testgen;

namespace {

int Usage(const std::string& error) {
  std::cerr << "pesgen: " << error << "\n"
            << "usage: pesgen --out FILE [--codec mjpeg|mpeg4] [--size WxH] [--distinct N]\n"
               "              [--quality Q] [--megabytes M | --seconds S]\n"
               "              [--audio-packet SAMPLES] [--frame-bytes N]\n"
               "              [--no-audio] [--no-video]\n"
               "              [--video-out FILE] [--audio-out FILE]\n";
  return 2;
}

// Pads a JPEG frame after its start-of-image marker with APP5 segments of filler bytes that
// hold no zero byte (so no start code), up to about `target` bytes.
Bytes PadJpeg(const Bytes& frame, size_t target) {
  if (frame.size() < 2 || frame[0] != 0xFF || frame[1] != 0xD8 || frame.size() >= target) {
    return frame;
  }
  Bytes out(frame.begin(), frame.begin() + 2);
  size_t missing = target - frame.size();
  while (missing >= 4 + 16) {
    const size_t body = std::min<size_t>(missing - 2, 0xFFFF) - 2;  // after marker and length
    const size_t length = body + 2;
    out.insert(out.end(), {0xFF, 0xE5, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), {'P', 'A', 'D', ' '});
    out.insert(out.end(), body - 4, 0x55);
    missing -= 2 + length;
  }
  out.insert(out.end(), frame.begin() + 2, frame.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, videoOut, audioOut;
  FrameRequest frames;
  frames.width = 720;
  frames.height = 480;
  frames.count = 120;
  frames.gop = 30;
  frames.quality = 3;
  frames.source = "testsrc2";
  double megabytes = 0, seconds = 10;
  int audioPacket = 800;
  size_t frameBytes = 0;
  bool audio = true, video = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (a == "--out") {
      out = value();
    } else if (a == "--codec") {
      const std::string c = value();
      if (c != "mjpeg" && c != "mpeg4") return Usage("codec is mjpeg or mpeg4");
      frames.codec = c == "mjpeg" ? VideoCodec::MotionJpeg : VideoCodec::Mpeg4;
    } else if (a == "--size") {
      if (std::sscanf(value().c_str(), "%dx%d", &frames.width, &frames.height) != 2) {
        return Usage("size is WxH");
      }
    } else if (a == "--distinct") {
      frames.count = std::atoi(value().c_str());
    } else if (a == "--quality") {
      frames.quality = std::atoi(value().c_str());
    } else if (a == "--megabytes") {
      megabytes = std::atof(value().c_str());
    } else if (a == "--seconds") {
      seconds = std::atof(value().c_str());
    } else if (a == "--audio-packet") {
      audioPacket = std::atoi(value().c_str());
    } else if (a == "--frame-bytes") {
      frameBytes = size_t(std::atol(value().c_str()));
    } else if (a == "--no-audio") {
      audio = false;
    } else if (a == "--no-video") {
      video = false;
    } else if (a == "--video-out") {
      videoOut = value();
    } else if (a == "--audio-out") {
      audioOut = value();
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (out.empty()) return Usage("--out is needed");
  if (frames.count < 1 || audioPacket < 1 || audioPacket > 0xFFFF - 26) {
    return Usage("bad --distinct or --audio-packet");
  }

  std::vector<Bytes> distinct;
  if (video) {
    auto encoded = EncodeFrames(frames);
    if (!encoded) return std::cerr << "pesgen: ffmpeg could not encode the frames\n", 1;
    distinct = std::move(*encoded);
    if (frameBytes > 0 && frames.codec == VideoCodec::MotionJpeg) {
      for (Bytes& f : distinct) f = PadJpeg(f, frameBytes);
    }
  }
  auto tone = EncodeMulaw(10.0);
  if (!tone || tone->size() < size_t(audioPacket)) {
    return std::cerr << "pesgen: ffmpeg could not encode the samples\n", 1;
  }

  std::ofstream pes(out, std::ios::binary | std::ios::trunc);
  std::ofstream vraw, araw;
  if (!videoOut.empty()) vraw.open(videoOut, std::ios::binary | std::ios::trunc);
  if (!audioOut.empty()) araw.open(audioOut, std::ios::binary | std::ios::trunc);
  if (!pes || (!videoOut.empty() && !vraw) || (!audioOut.empty() && !araw)) {
    return std::cerr << "pesgen: cannot create the output files\n", 1;
  }

  const double fps = 30.0;
  const uint32_t base = 1700000000u;
  const uint64_t targetBytes = uint64_t(megabytes * 1e6);
  const uint64_t targetFrames = uint64_t(seconds * fps);
  const uint8_t videoId = frames.codec == VideoCodec::MotionJpeg ? 0xD0 : 0xE0;
  // The packet of each distinct frame; the timestamp (packet offset 32) is set per frame.
  std::vector<Bytes> packets;
  for (const Bytes& frame : distinct) {
    VideoPacket how;
    how.streamId = videoId;
    how.pictureCode = PictureCodeFor(frames.width, frames.height);
    if (frame.size() + 3 + how.headerLength > 0xFFFF && WouldSplitUnbounded(frame)) {
      std::cerr << "pesgen: a frame is too large for a length field and holds a start code;"
                   " lower the quality or the size\n";
      return 1;
    }
    packets.push_back(RecordingBuilder().Video(frame, how).bytes());
  }
  std::vector<char> outBuffer(1 << 20);
  pes.rdbuf()->pubsetbuf(outBuffer.data(), std::streamsize(outBuffer.size()));
  auto put = [](std::ofstream& f, const Bytes& b) {
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  uint64_t written = 0, frameIndex = 0, samplesDone = 0;
  size_t toneAt = 0;
  Bytes samples(static_cast<size_t>(audioPacket));
  for (;;) {
    const bool done = targetBytes > 0 ? written >= targetBytes : frameIndex >= targetFrames;
    if (done) break;
    if (video) {
      Bytes& packet = packets[frameIndex % packets.size()];
      const uint32_t timestamp = base + uint32_t(double(frameIndex) / fps);
      for (int k = 0; k < 4; ++k) packet[32 + size_t(k)] = uint8_t(timestamp >> (24 - 8 * k));
      put(pes, packet);
      written += packet.size();
      if (vraw) put(vraw, distinct[frameIndex % distinct.size()]);
    }
    // Audio packets up to the time of the next frame.
    const double next = double(frameIndex + 1) / fps;
    while (audio && double(samplesDone) / 8000.0 < next) {
      for (Bytes::value_type& s : samples) {
        s = (*tone)[toneAt];
        toneAt = (toneAt + 1) % tone->size();
      }
      const Bytes packet = RecordingBuilder().Audio(samples).bytes();
      put(pes, packet);
      written += packet.size();
      if (araw) put(araw, samples);
      samplesDone += uint64_t(audioPacket);
    }
    ++frameIndex;
  }
  pes.flush();
  if (!pes || (vraw.is_open() && !vraw.flush()) || (araw.is_open() && !araw.flush())) {
    return std::cerr << "pesgen: write error\n", 1;
  }
  std::cout << "pesgen: " << out << ": " << written << " bytes, " << (video ? frameIndex : 0)
            << " frames, " << samplesDone << " samples\n";
  return 0;
}
