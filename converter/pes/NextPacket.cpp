#include "converter/pes/NextPacket.h"

#include <cstring>

namespace vsp::converter {

PacketBuffer::PacketBuffer() : data_(new uint8_t[kInitialSize]), capacity_(kInitialSize) {}

bool PacketBuffer::Grow(size_t keep) {
  if (capacity_ >= kMaxPacketSize) return false;
  const size_t bigger = capacity_ * 2 < kMaxPacketSize ? capacity_ * 2 : kMaxPacketSize;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[bigger]);
  std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  capacity_ = bigger;
  return true;
}

namespace {

// The scan keeps the last four bytes read in `window`. While a packet is open, `k` is the
// packet offset of the byte just read minus 3 (0 for the stream id); it only needs to tell
// 0, 1, 2 and "past 32", so it stops counting at 33. The buffer trails the file by three bytes:
// each byte read pushes the window's oldest byte into it.
constexpr uint32_t kPastHeader = 33;

bool IsPacketStart(uint32_t window) {
  return (window & 0xFFFFFF00u) == 0x00000100u && (window & 0xFFu) > 0xBA;
}

}  // namespace

int NextPacket(std::FILE* file, PacketBuffer& buffer, size_t& length) {
  for (;;) {  // a new scan after an over-long packet was skipped
    uint32_t window = 0xFFFFFFFFu;
    bool open = false;
    bool overflow = false;  // the open packet outgrew kMaxPacketSize; its bytes are dropped
    uint32_t k = 0;
    size_t stored = 0;

    // Appends bytes of the open packet, growing the buffer; on overflow they are dropped.
    auto store = [&](uint8_t byte) {
      if (overflow) return;
      if (stored == buffer.capacity() && !buffer.Grow(stored)) {
        overflow = true;
        return;
      }
      buffer.data()[stored++] = byte;
    };

    for (;;) {
      const int c = getc_unlocked(file);
      if (c == EOF) {
        if (!open) return 0;
        store(uint8_t(window >> 16));
        store(uint8_t(window >> 8));
        store(uint8_t(window));
        if (overflow) {
          ++buffer.oversized;
          return 0;
        }
        length = stored;
        return 1;
      }
      window = window << 8 | uint32_t(c);

      if (IsPacketStart(window)) {
        if (!open) {
          open = true;
          k = 0;
        } else if (k >= kPastHeader) {
          // The next packet begins here: leave its start code for the next scan.
          if (fseeko(file, -4, SEEK_CUR) != 0) return 0;
          if (overflow) {
            ++buffer.oversized;
            break;
          }
          length = stored;
          return 1;
        }
      }
      if (!open) continue;

      store(uint8_t(window >> 24));
      if (k == 2 && (window & 0xFFFFu) != 0) {
        // Length field L: the rest of the packet is read in one go. 6 + L always fits the
        // initial buffer.
        const size_t bodyLength = window & 0xFFFFu;
        uint8_t* p = buffer.data();
        p[3] = uint8_t(window >> 16);
        p[4] = uint8_t(window >> 8);
        p[5] = uint8_t(window);
        const size_t got = std::fread(p + 6, 1, bodyLength, file);
        if (got != bodyLength) {
          ++buffer.cutShort;
          return 0;
        }
        length = 6 + bodyLength;
        return 1;
      }
      if (k < kPastHeader) ++k;
    }
  }
}

}  // namespace vsp::converter
