// Fields of one packet of a ".pes" recording, as the video server writes them.
//
// A packet is framed like an MPEG-2 PES packet; offsets below count from the first byte of its
// start code (the packet buffer holds the packet whole, so they index it directly). Values in a
// recording are big-endian.
//
//   0  3  start-code prefix 00 00 01
//   3  1  stream id: C0-CF audio (G.711 mu-law), D0-DF Motion JPEG, E0-EF MPEG-4; other ids
//         above 0xBA are packets that the converter ignores
//   4  2  packet length L: bytes that follow offset 5; 0 = unbounded, runs to the next packet
//   8  1  header data length H: a video payload starts at 9 + H
//  32  4  timestamp of a video packet, seconds
//  40  1  picture-size code of a video packet: high nibble video standard, low nibble size
//
// Every accessor here takes the packet's length and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsp::converter {

enum class PacketKind { Other, Audio, MotionJpeg, Mpeg4 };

// The kind of a packet from the high nibble of its stream id (Other for packets shorter than 4
// bytes).
PacketKind KindOf(const uint8_t* packet, size_t length);
inline bool IsVideo(PacketKind kind) {
  return kind == PacketKind::MotionJpeg || kind == PacketKind::Mpeg4;
}

// True when the packet starts with the start-code prefix 00 00 01.
bool HasStartCode(const uint8_t* packet, size_t length);

// The 16-bit packet length field L (0 for packets shorter than 6 bytes).
uint32_t LengthField(const uint8_t* packet, size_t length);

// A video packet carries the server's private header up to and including the picture-size code;
// one that ends before it is damaged and not used.
inline constexpr size_t kVideoHeaderEnd = 41;
inline constexpr size_t kTimestampOffset = 32;
inline constexpr size_t kPictureCodeOffset = 40;
bool HasVideoHeader(size_t length);
// Precondition for both: HasVideoHeader(length).
uint32_t VideoTimestamp(const uint8_t* packet);
uint8_t PictureCode(const uint8_t* packet);

struct PictureSize {
  int32_t width = 720;
  int32_t height = 480;
  bool operator==(const PictureSize&) const = default;
};
// The picture size of a picture-size code (high nibble 1: 480-line standard, 2: 576-line
// standard; low nibble 1 to 8 the size); any other code keeps `current`.
PictureSize LookupPictureSize(uint8_t code, PictureSize current);
// The picture-size code of a size, or 0 when no code names it.
uint8_t PictureSizeCode(PictureSize size);

// Where a payload lies in its packet.
struct PayloadCut {
  size_t offset = 0;
  size_t size = 0;
};

// Video payload: from 9 + H up to and including the last non-zero byte of the packet (the
// server pads packets with zeros). Empty when the packet ends before its H byte, when H points
// at or past its end, or when nothing but zeros follows.
PayloadCut CutVideoPayload(const uint8_t* packet, size_t length);

// An audio packet has a fixed header of 32 bytes (6 framing bytes and 26 counted in L), then
// its samples, one byte each at 8000 per second.
inline constexpr size_t kAudioHeaderSize = 32;
inline constexpr int32_t kAudioSampleRate = 8000;

// The audio chunk size of an audio packet: L - 26. An unbounded audio packet (L = 0) counts the
// bytes it was delivered with instead, L standing for length - 6. Zero or negative: the packet
// holds no samples.
int64_t AudioChunkSize(const uint8_t* packet, size_t length);

// The samples of an audio packet taken with the recording's audio chunk size: from offset 32,
// chunkSize bytes, or fewer when the packet is shorter (the writer pads the rest).
PayloadCut CutAudioPayload(size_t length, int64_t chunkSize);

// An MPEG-4 payload is a key frame when it begins with the video-object start code 00 00 01 00,
// told by its fourth byte alone. Motion JPEG payloads are all key frames.
bool IsMpeg4KeyFrame(const uint8_t* payload, size_t size);

}  // namespace vsp::converter
