// The packet scanner of ".pes" recordings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace vsp::converter {

// Receives one packet whole, start code included, so that packet offsets index it directly.
// Allocated once per conversion and reused for every packet.
//
// It starts at 256 KiB, which holds any packet with a length field (at most 6 + 65535 bytes).
// Only unbounded packets can be longer; they make it grow, doubling, up to kMaxPacketSize, far
// above any compressed frame the server records. A packet longer still is skipped whole by
// NextPacket and counted in `oversized`.
class PacketBuffer {
 public:
  static constexpr size_t kInitialSize = 0x40000;
  static constexpr size_t kMaxPacketSize = size_t(16) << 20;

  PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }

  // Doubles the capacity, keeping the first `keep` bytes; false at kMaxPacketSize.
  bool Grow(size_t keep);

  // Packets NextPacket skipped since the counters were last cleared: unbounded packets longer
  // than kMaxPacketSize, and a packet whose length field promised more bytes than the file
  // still held.
  uint32_t oversized = 0;
  uint32_t cutShort = 0;
  void ClearCounters() { oversized = cutShort = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
};

// Reads the next packet from the current position of `file` (opened "rb", seekable) into
// `buffer`. Returns 1 and sets `length` to the packet's byte count when a packet was
// delivered, 0 at the end of the file (or on a read error: check ferror).
//
// Bytes outside packets are skipped. A packet start is 00 00 01 followed by a stream id above
// 0xBA. A packet with a non-zero length field L is read whole, 6 + L bytes, its body in one
// read and never scanned, so start codes inside it are data; the file is left just behind it.
// An unbounded packet (L = 0) runs to the next packet start that begins at packet offset 33 or
// later (an earlier one is part of its header) or to the end of the file; the file is left on
// the start code that ended it, for the next call.
//
// A packet whose body the end of the file cuts short is incomplete, not a shorter packet: it is
// skipped (counted in buffer.cutShort) and the call returns 0, the file being at its end.
int NextPacket(std::FILE* file, PacketBuffer& buffer, size_t& length);

}  // namespace vsp::converter
