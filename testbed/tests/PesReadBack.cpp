/*
 * Turns a recording into a list of packets by running the converter's reader over the file and
 * cutting out each payload. A file that cannot be opened gives an empty list and a damage count of
 * 0, so callers should check for the packets they expect.
 */
#include "testbed/tests/PesReadBack.h"

#include <cstdio>

#include "converter/pes/NextPacket.h"

namespace vsp::testbed::testing {

namespace conv = vsp::converter;

std::vector<ReadPacket> ReadBack(const std::filesystem::path& path, uint32_t* damaged) {
  std::vector<ReadPacket> packets;
  if (damaged) *damaged = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return packets;
  conv::PacketBuffer buffer;
  size_t length = 0;
  while (conv::NextPacket(f, buffer, length) == 1) {
    const uint8_t* p = buffer.data();
    ReadPacket r;
    // The kind is read only after a start code is found; other packets stay in the list as Other
    // with an empty payload.
    r.kind = conv::HasStartCode(p, length) ? conv::KindOf(p, length) : conv::PacketKind::Other;
    if (conv::IsVideo(r.kind) && conv::HasVideoHeader(length)) {
      const auto cut = conv::CutVideoPayload(p, length);
      r.payload.assign(p + cut.offset, p + cut.offset + cut.size);
      r.timestamp = conv::VideoTimestamp(p);
      r.pictureCode = conv::PictureCode(p);
    } else if (r.kind == conv::PacketKind::Audio) {
      r.audioChunk = conv::AudioChunkSize(p, length);
      const auto cut = conv::CutAudioPayload(length, r.audioChunk);
      r.payload.assign(p + cut.offset, p + cut.offset + cut.size);
    }
    packets.push_back(std::move(r));
  }
  // Read after the loop, when the buffer's counters cover the whole file.
  if (damaged) *damaged = buffer.oversized + buffer.cutShort;
  std::fclose(f);
  return packets;
}

size_t CountKind(const std::vector<ReadPacket>& packets, converter::PacketKind kind) {
  size_t n = 0;
  for (const auto& p : packets) n += p.kind == kind;
  return n;
}

}  // namespace vsp::testbed::testing
