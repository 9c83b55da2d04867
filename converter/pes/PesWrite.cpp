/*
 * Stores each field byte by byte with shifts, so the bytes come out big-endian on any host; the
 * caller must supply the room.
 */
#include "converter/pes/PesWrite.h"

namespace vsp::converter {

void PutPacketStart(uint8_t* packet, uint8_t streamId, uint16_t lengthField) {
  packet[0] = 0x00;
  packet[1] = 0x00;
  packet[2] = 0x01;
  packet[3] = streamId;
  PutBe16(packet + 4, lengthField);
}

void PutBe16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value >> 8);
  at[1] = uint8_t(value);
}

void PutBe32(uint8_t* at, uint32_t value) {
  PutBe16(at, uint16_t(value >> 16));
  PutBe16(at + 2, uint16_t(value));
}

}  // namespace vsp::converter
