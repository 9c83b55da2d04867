/*
 * Reads fields and payload bounds from one packet that lies whole in memory, keeping no state
 * between calls. KindOf, LengthField and the cuts test the length first and give a neutral result
 * for a short packet, while VideoTimestamp and PictureCode take no length, so HasVideoHeader has
 * to be asked before them. Cuts are offsets into the packet, not copies.
 */
#include "converter/pes/PesPacket.h"

namespace vsp::converter {

PacketKind KindOf(const uint8_t* packet, size_t length) {
  if (length < 4) return PacketKind::Other;
  switch (packet[3] >> 4) {
    case 0xC:
      return PacketKind::Audio;
    case 0xD:
      return PacketKind::MotionJpeg;
    case 0xE:
      return PacketKind::Mpeg4;
    default:
      return PacketKind::Other;
  }
}

bool HasStartCode(const uint8_t* packet, size_t length) {
  return length >= 3 && packet[0] == 0 && packet[1] == 0 && packet[2] == 1;
}

uint32_t LengthField(const uint8_t* packet, size_t length) {
  if (length < 6) return 0;
  return uint32_t(packet[4]) << 8 | packet[5];
}

bool HasVideoHeader(size_t length) {
  return length >= kVideoHeaderEnd;
}

uint32_t VideoTimestamp(const uint8_t* packet) {
  const uint8_t* p = packet + kTimestampOffset;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint8_t PictureCode(const uint8_t* packet) {
  return packet[kPictureCodeOffset];
}

namespace {

// Widths are shared by both standards; the heights of the 480-line and 576-line rows.
constexpr int32_t kWidth[8] = {720, 640, 352, 320, 704, 704, 224, 176};
constexpr int32_t kHeight480[8] = {480, 480, 240, 240, 480, 240, 160, 112};
constexpr int32_t kHeight576[8] = {576, 576, 288, 288, 576, 288, 192, 144};

}  // namespace

uint8_t PictureSizeCode(PictureSize size) {
  for (int i = 0; i < 8; ++i) {
    // Width 704 appears twice, so a height that misses only moves on to the next row: 704x240
    // passes row 4 (480 and 576) and matches row 5, giving 0x16.
    if (kWidth[i] != size.width) continue;
    if (kHeight480[i] == size.height) return uint8_t(0x10 | (i + 1));
    if (kHeight576[i] == size.height) return uint8_t(0x20 | (i + 1));
  }
  return 0;
}

PictureSize LookupPictureSize(uint8_t code, PictureSize current) {
  const int standard = code >> 4;
  const int size = code & 0x0F;
  if ((standard != 1 && standard != 2) || size < 1 || size > 8) return current;
  return {kWidth[size - 1], standard == 1 ? kHeight480[size - 1] : kHeight576[size - 1]};
}

PayloadCut CutVideoPayload(const uint8_t* packet, size_t length) {
  if (length < 9) return {};
  const size_t start = 9 + size_t(packet[8]);
  size_t end = length;
  while (end > start && packet[end - 1] == 0) --end;
  // H can put start as far as 9 + 255 = 264, past a short packet's end; without this test end -
  // start would wrap.
  if (end <= start) return {};
  return {start, end - start};
}

int64_t AudioChunkSize(const uint8_t* packet, size_t length) {
  const uint32_t field = LengthField(packet, length);
  // Signed, because a short packet goes below zero: 4 bytes with no field give 4 - 6 - 26 = -28.
  const int64_t l = field != 0 ? int64_t(field) : int64_t(length) - 6;
  return l - 26;
}

PayloadCut CutAudioPayload(size_t length, int64_t chunkSize) {
  if (chunkSize <= 0 || length <= kAudioHeaderSize) return {};
  const size_t available = length - kAudioHeaderSize;
  return {kAudioHeaderSize, available < uint64_t(chunkSize) ? available : size_t(chunkSize)};
}

bool IsMpeg4KeyFrame(const uint8_t* payload, size_t size) {
  return size >= 4 && payload[3] == 0;
}

}  // namespace vsp::converter
