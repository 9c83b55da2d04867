// Reads a recording back with the converter's own packet reader, for checks of what the test bed
// wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "converter/pes/PesPacket.h"
#include "testbed/core/Dispatch.h"

namespace vsp::testbed::testing {

struct ReadPacket {
  converter::PacketKind kind = converter::PacketKind::Other;
  Bytes payload;
  uint32_t timestamp = 0;   // video packets
  uint8_t pictureCode = 0;  // video packets
  int64_t audioChunk = 0;   // audio packets: L - 26
};

// Every packet of the file in order; `damaged` counts packets the reader had to skip.
std::vector<ReadPacket> ReadBack(const std::filesystem::path& path, uint32_t* damaged = nullptr);

size_t CountKind(const std::vector<ReadPacket>& packets, converter::PacketKind kind);

}  // namespace vsp::testbed::testing
