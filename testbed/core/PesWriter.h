// Writes ".pes" recordings: a plain run of packets framed like MPEG-2 PES packets, big-endian, as
// the video server records them and the converter reads them.
//
// Video packet (Motion JPEG, stream id 0xD0), offsets from the start code:
//    0  00 00 01 D0        start code and stream id
//    4  L                  bytes after offset 5 (the packet always states its length)
//    6  80 80              PES flags
//    8  H = 39             header data length: the payload starts at 9 + H = 48
//    9  private header     zero except:
//   32    timestamp        seconds since 1970 (UTC), 32 bits
//   36    milliseconds     of the timestamp, 16 bits
//   40    picture-size code (high nibble video standard, low nibble size)
//   44    sequence number  of the frame in the recording, 32 bits
//   48  payload            one JPEG picture, ending with its EOI marker
//
// Audio packet (G.711 mu-law, 8000 samples per second, stream id 0xC0):
//    0  00 00 01 C0, L = 26 + samples, 80 80, H = 23 (samples start at 9 + H = 32)
//    9  timestamp seconds (32 bits), 13 milliseconds (16 bits), the rest zero
//   32  samples
//
// A reader cuts a video payload at its last non-zero byte, so a payload must not end in zero;
// a JPEG picture ends with FF D9.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "converter/pes/PesPacket.h"
#include "testbed/core/Dispatch.h"

namespace vsp::testbed {

inline constexpr uint8_t kMotionJpegStreamId = 0xD0;
inline constexpr uint8_t kAudioStreamId = 0xC0;
inline constexpr uint8_t kVideoHeaderDataLength = 39;
inline constexpr size_t kVideoPayloadOffset = 9 + kVideoHeaderDataLength;
inline constexpr size_t kAudioPayloadOffset = converter::kAudioHeaderSize;
// The largest payloads a packet with a 16-bit length field holds.
inline constexpr size_t kMaxVideoPayload = 0xFFFF - (kVideoPayloadOffset - 6);
inline constexpr size_t kMaxAudioSamples = 0xFFFF - (kAudioPayloadOffset - 6);

struct PacketTime {
  uint32_t seconds = 0;  // since 1970, UTC
  uint16_t millis = 0;
};

// The picture-size code of a picture, from the server's table (480-line standard first); 0 when
// the size is not in the table.
uint8_t PictureSizeCode(int width, int height);

enum class PacketError { None, EmptyPayload, TooLarge, EndsInZero };

// One whole packet; empty with `error` set when the payload cannot be recorded.
Bytes BuildVideoPacket(std::span<const uint8_t> jpeg, PacketTime time, uint8_t pictureCode,
                       uint32_t sequence, PacketError* error = nullptr);
Bytes BuildAudioPacket(std::span<const uint8_t> samples, PacketTime time,
                       PacketError* error = nullptr);

// An open recording file. Writes go through the C run time's buffered stream; a failed write or
// flush is reported and leaves the file as far as it got.
class PesWriter {
 public:
  PesWriter() = default;
  ~PesWriter();
  PesWriter(const PesWriter&) = delete;
  PesWriter& operator=(const PesWriter&) = delete;

  // Creates `path`; fails (errno kept) when it exists already: a recording never replaces a file.
  bool Create(const std::filesystem::path& path);
  bool IsOpen() const { return file_ != nullptr; }
  // Appends one packet; false when the write failed (errno kept).
  bool Write(std::span<const uint8_t> packet);
  // Flushes and closes; false when the data did not all reach the file.
  bool Close();

  uint64_t size() const { return size_; }
  int error() const { return errno_; }

 private:
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  int errno_ = 0;
};

}  // namespace vsp::testbed
