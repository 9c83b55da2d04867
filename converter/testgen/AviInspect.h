// Reads back an AVI file written by the converter and checks its structure independently of
// the writer: RIFF and list sizes, the chunks of the movi list walked one by one without the
// index (word-aligned, pad bytes zero, as a reader that ignores the index walks them), the
// closing zero bytes, and that every idx1 entry names the chunk found at its place. An OpenDML
// file is read on through its "AVIX" RIFFs; each stream's super index must lead, through its
// standard indexes, to exactly the chunks of that stream in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "converter/testgen/Recording.h"

namespace vsp::converter::testgen {

struct AviStream {
  std::string type;      // fccType
  std::string handler;   // fccHandler (4 bytes, may hold NULs)
  size_t headerPos = 0;  // file position of the AVISTREAMHEADER data
  uint32_t flags = 0, initialFrames = 0, scale = 0, rate = 0, start = 0, length = 0,
           suggestedBufferSize = 0, quality = 0, sampleSize = 0;
  int16_t frame[4] = {0, 0, 0, 0};
  Bytes format;  // strf payload
  // OpenDML: the super index ("indx"), and what its standard indexes list.
  bool hasSuperIndex = false;
  uint32_t superIndexCapacity = 0;
  std::vector<uint32_t> superDurations;  // dwDuration of each entry in use
  std::vector<size_t> indexedChunks;     // positions in AviInfo::chunks, in index order
  std::vector<bool> indexedKeys;
};

struct AviChunk {
  std::string id;
  uint32_t size = 0;
  size_t pos = 0;   // position of the chunk header
  size_t riff = 0;  // the RIFF that holds it (0: "AVI ")
};

struct AviIndexEntry {
  std::string id;
  uint32_t flags = 0, offset = 0, size = 0;
};

struct AviInfo {
  uint32_t riffSize = 0;               // of the first RIFF
  std::vector<size_t> riffSizes;       // of every RIFF, with its 8-byte header
  std::optional<uint32_t> dmlhFrames;  // OpenDML: dwTotalFrames of "dmlh"
  size_t stdIndexChunks = 0;           // OpenDML: "ix##" chunks found in the movi lists
  uint32_t hdrlSize = 0;
  uint32_t avih[14] = {};  // MainAVIHeader, in order
  std::vector<AviStream> streams;
  size_t moviListPos = 0;  // position of the movi "LIST"
  uint32_t moviSize = 0;
  std::vector<AviChunk> chunks;      // media chunks of every RIFF, in file order
  size_t closingZeros = 0;           // zero bytes after the last chunk, inside the movi list
  std::vector<AviIndexEntry> index;  // idx1: the chunks of the first RIFF

  size_t FirstChunkPos() const { return moviListPos + 12; }
};

// Parses and checks `file`; nullopt with *error set when it is not a well-formed file.
std::optional<AviInfo> InspectAvi(const Bytes& file, std::string* error);

uint32_t Le32(const Bytes& b, size_t pos);
uint16_t Le16(const Bytes& b, size_t pos);

}  // namespace vsp::converter::testgen
