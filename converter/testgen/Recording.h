// Builds ".pes" recordings the way the video server lays them out, for tests, the fuzz seed
// corpus and the benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vsp::converter::testgen {

using Bytes = std::vector<uint8_t>;

// How a packet states its length.
enum class Framing {
  Auto,       // length field when the body fits in 16 bits, else unbounded
  Bounded,    // length field (the body must fit)
  Unbounded,  // length field 0: the packet runs to the next packet start
};

struct VideoPacket {
  uint8_t streamId = 0xD0;  // D0-DF Motion JPEG, E0-EF MPEG-4
  uint32_t timestamp = 0;
  uint8_t pictureCode = 0x11;
  uint8_t headerLength = 39;  // H; the payload starts at 9 + H
  size_t zeroPadding = 0;     // zero bytes after the payload, inside the packet
  Framing framing = Framing::Auto;
};

class RecordingBuilder {
 public:
  // A video packet carrying `frame`. The private header (timestamp at 32, picture-size code at
  // 40) needs H >= 32.
  RecordingBuilder& Video(const Bytes& frame, const VideoPacket& how = {});
  // An audio packet: 32 header bytes, then the samples; L = 26 + samples.
  RecordingBuilder& Audio(const Bytes& samples, uint8_t streamId = 0xC0,
                          Framing framing = Framing::Bounded);
  // A packet of another kind with the given body after the length field.
  RecordingBuilder& Other(uint8_t streamId, const Bytes& body, Framing framing = Framing::Bounded);
  // Bytes outside any packet.
  RecordingBuilder& Raw(const Bytes& bytes);

  const Bytes& bytes() const { return bytes_; }
  bool WriteTo(const std::filesystem::path& path) const;

 private:
  void Packet(uint8_t streamId, const Bytes& body, Framing framing);
  Bytes bytes_;
};

// True when an unbounded packet with this body would be split by the scanner: the body holds a
// packet start (00 00 01, id above 0xBA) beginning at packet offset 33 or later.
bool WouldSplitUnbounded(const Bytes& body);

// MPEG-4 frames as the server records them: a key frame begins with the video-object start code
// 00 00 01 00, without the visual-object-sequence header that encoders put before it.
Bytes StripVisualObjectHeader(const Bytes& frame);

// The picture-size code of a size of the server's table (0x11 for a size it does not have).
uint8_t PictureCodeFor(int width, int height);

// Reads a whole file; empty on error.
Bytes ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace vsp::converter::testgen
