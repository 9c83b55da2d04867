// The writing side of the packet fields that PesPacket.h reads: the test bed's recorder and the
// converter's test recordings frame their packets with these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsp::converter {

// Start-code prefix, stream id and the packet length field L.
inline constexpr size_t kPacketStartSize = 6;

// Writes the first kPacketStartSize bytes of a packet; L = 0 makes it unbounded.
void PutPacketStart(uint8_t* packet, uint8_t streamId, uint16_t lengthField);

// Big-endian fields, as a recording holds them.
void PutBe16(uint8_t* at, uint16_t value);
void PutBe32(uint8_t* at, uint32_t value);

}  // namespace vsp::converter
