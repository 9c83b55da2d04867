/*
 * Builds recording packets in memory and appends them to a file. The two Build functions check the
 * payload, let Frame lay out a zeroed packet with its start, flags and header length, then fill in
 * the time and copy the payload behind the header. PesWriter knows nothing of that layout: it
 * appends the bytes it is given, counts them and keeps the error code of a failure for the caller
 * to ask for.
 */
#include "testbed/core/PesWriter.h"

#include <algorithm>
#include <cerrno>

#include "converter/pes/PesPacket.h"
#include "converter/pes/PesWrite.h"

namespace vsp::testbed {

uint8_t PictureSizeCode(int width, int height) {
  return converter::PictureSizeCode({width, height});
}

namespace {

using converter::PutBe16;
using converter::PutBe32;

// Offsets of the fields the converter does not read.
constexpr size_t kVideoMillisOffset = 36;
constexpr size_t kSequenceOffset = 44;
constexpr size_t kAudioTimestampOffset = 9;
constexpr size_t kAudioMillisOffset = 13;

// Start code, stream id, length field and PES flags of a packet of `total` bytes.
Bytes Frame(uint8_t streamId, size_t total, uint8_t headerDataLength) {
  Bytes p(total, 0);
  // The length leaves out the packet start: a picture of 1000 bytes makes a packet of 48 + 1000 =
  // 1048 bytes with length 1042. The callers' size checks keep it within 16 bits.
  converter::PutPacketStart(p.data(), streamId, uint16_t(total - converter::kPacketStartSize));
  p[6] = 0x80;
  p[7] = 0x80;
  p[8] = headerDataLength;
  return p;
}

Bytes Refuse(PacketError* error, PacketError what) {
  if (error) *error = what;
  return {};
}

}  // namespace

Bytes BuildVideoPacket(std::span<const uint8_t> jpeg, PacketTime time, uint8_t pictureCode,
                       uint32_t sequence, PacketError* error) {
  if (error) *error = PacketError::None;
  if (jpeg.empty()) return Refuse(error, PacketError::EmptyPayload);
  // The limit is 65535 - (48 - 6) = 65493 bytes; one byte more would wrap the length field.
  if (jpeg.size() > kMaxVideoPayload) return Refuse(error, PacketError::TooLarge);
  // The reader drops trailing zero bytes as padding; such a payload would come back shorter.
  if (jpeg.back() == 0) return Refuse(error, PacketError::EndsInZero);
  Bytes p = Frame(kMotionJpegStreamId, kVideoPayloadOffset + jpeg.size(), kVideoHeaderDataLength);
  PutBe32(p.data() + converter::kTimestampOffset, time.seconds);
  PutBe16(p.data() + kVideoMillisOffset, time.millis);
  p[converter::kPictureCodeOffset] = pictureCode;
  PutBe32(p.data() + kSequenceOffset, sequence);
  std::copy(jpeg.begin(), jpeg.end(), p.begin() + kVideoPayloadOffset);
  return p;
}

Bytes BuildAudioPacket(std::span<const uint8_t> samples, PacketTime time, PacketError* error) {
  if (error) *error = PacketError::None;
  if (samples.empty()) return Refuse(error, PacketError::EmptyPayload);
  if (samples.size() > kMaxAudioSamples) return Refuse(error, PacketError::TooLarge);
  Bytes p =
      Frame(kAudioStreamId, kAudioPayloadOffset + samples.size(), uint8_t(kAudioPayloadOffset - 9));
  PutBe32(p.data() + kAudioTimestampOffset, time.seconds);
  PutBe16(p.data() + kAudioMillisOffset, time.millis);
  std::copy(samples.begin(), samples.end(), p.begin() + kAudioPayloadOffset);
  return p;
}

PesWriter::~PesWriter() {
  if (file_) std::fclose(file_);
}

bool PesWriter::Create(const std::filesystem::path& path) {
  if (file_) Close();
  size_ = 0;
  errno_ = 0;
  // "x": fail when the file exists, so that no recording replaces another file.
  file_ = std::fopen(path.c_str(), "wbx");
  if (!file_) {
    // Recorder::OpenFile compares this code with EEXIST to tell a taken name from a failure that
    // ends its search.
    errno_ = errno;
    return false;
  }
  return true;
}

bool PesWriter::Write(std::span<const uint8_t> packet) {
  if (!file_) {
    errno_ = EBADF;
    return false;
  }
  const size_t written = std::fwrite(packet.data(), 1, packet.size(), file_);
  // Bytes of a partial write count too; after a failure the recorder uses size() to decide whether
  // the file is worth keeping.
  size_ += written;
  if (written != packet.size()) {
    errno_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool PesWriter::Close() {
  if (!file_) return true;
  const bool flushed = std::fflush(file_) == 0;
  if (!flushed) errno_ = errno;
  // fclose gives up the stream even when it fails, so file_ is cleared either way. If the flush
  // failed first, its error is the one kept; size_ stays readable after closing.
  const bool closed = std::fclose(file_) == 0;
  if (!closed && flushed) errno_ = errno;
  file_ = nullptr;
  return flushed && closed;
}

}  // namespace vsp::testbed
