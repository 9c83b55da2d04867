/*
 * Appends packets to one growing byte vector, so the order of calls is the order in the recording.
 * The video, audio and other calls each shape a body and hand it to one private method that puts
 * the packet start before it, while raw bytes go in without one. The free functions prepare or
 * judge the frames put into such packets and move whole files to and from memory.
 */
#include "converter/testgen/Recording.h"

#include "converter/pes/PesPacket.h"
#include "converter/pes/PesWrite.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vsp::converter::testgen {

// An empty body never fits, so Auto writes it with length 0 and Bounded throws before anything is
// appended. Under Auto a body of 65535 bytes gets its length, one of 65536 gets 0.
void RecordingBuilder::Packet(uint8_t streamId, const Bytes& body, Framing framing) {
  const bool fits = body.size() > 0 && body.size() <= 0xFFFF;
  if (framing == Framing::Bounded && !fits) throw std::invalid_argument("body too long for L");
  const bool bounded = framing == Framing::Bounded || (framing == Framing::Auto && fits);
  const size_t l = bounded ? body.size() : 0;
  uint8_t start[kPacketStartSize];
  PutPacketStart(start, streamId, uint16_t(l));
  bytes_.insert(bytes_.end(), start, start + kPacketStartSize);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
}

RecordingBuilder& RecordingBuilder::Video(const Bytes& frame, const VideoPacket& how) {
  // Body: PES flags (2), H, H bytes of header data, payload, padding. Packet offset p is body
  // byte p - 6.
  Bytes body{0x80, 0x80, how.headerLength};
  // With H = 39 the body is 42 bytes here, so the payload starts at packet offset 48.
  body.resize(3 + how.headerLength, 0);
  // The private header's fields, as far as a short H leaves room for them.
  uint8_t timestamp[4];
  PutBe32(timestamp, how.timestamp);
  // Must run before the frame is appended: the bounds check then drops fields that a short H has
  // no room for, instead of writing them into the payload. H = 32 gives 35 bytes, the last at
  // packet offset 40, just enough for the picture code.
  auto put = [&](size_t packetOffset, uint8_t value) {
    const size_t at = packetOffset - kPacketStartSize;
    if (at < body.size()) body[at] = value;
  };
  for (size_t i = 0; i < 4; ++i) put(kTimestampOffset + i, timestamp[i]);
  put(kPictureCodeOffset, how.pictureCode);
  body.insert(body.end(), frame.begin(), frame.end());
  // Padding counts towards the length, so it can push an Auto packet over to unbounded.
  body.resize(body.size() + how.zeroPadding, 0);
  Packet(how.streamId, body, how.framing);
  return *this;
}

RecordingBuilder& RecordingBuilder::Audio(const Bytes& samples, uint8_t streamId, Framing framing) {
  Bytes body(26, 0);
  body[0] = 0x80;
  body.insert(body.end(), samples.begin(), samples.end());
  Packet(streamId, body, framing);
  return *this;
}

RecordingBuilder& RecordingBuilder::Other(uint8_t streamId, const Bytes& body, Framing framing) {
  Packet(streamId, body, framing);
  return *this;
}

RecordingBuilder& RecordingBuilder::Raw(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

bool RecordingBuilder::WriteTo(const std::filesystem::path& path) const {
  return WriteFile(path, bytes_);
}

bool WouldSplitUnbounded(const Bytes& body) {
  // Body byte i is packet byte i + 6; a start code beginning at packet offset 33 or later ends
  // the packet.
  for (size_t i = 27; i + 3 < body.size(); ++i) {
    if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 1 && body[i + 3] > 0xBA) return true;
  }
  return false;
}

Bytes StripVisualObjectHeader(const Bytes& frame) {
  if (frame.size() < 4 || frame[0] != 0 || frame[1] != 0 || frame[2] != 1 || frame[3] != 0xB0) {
    return frame;
  }
  // Everything before the first 00 00 01 00 is dropped; a frame without one comes back whole.
  for (size_t i = 4; i + 3 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0x00) {
      return Bytes(frame.begin() + std::ptrdiff_t(i), frame.end());
    }
  }
  return frame;
}

uint8_t PictureCodeFor(int width, int height) {
  const uint8_t code = PictureSizeCode({width, height});
  return code != 0 ? code : 0x11;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Flushing brings out errors of buffered writes; a failed open also ends up false here.
  return bool(out.flush());
}

}  // namespace vsp::converter::testgen
