// Flags and fixed field values of the AVI structures the writer produces, named after the field
// they go into.
#pragma once

#include <cstdint>

namespace vsp::converter {

// "avih" (main header) dwFlags.
inline constexpr uint32_t kAviMainHasIndex = 0x10;         // the file ends with idx1
inline constexpr uint32_t kAviMainIsInterleaved = 0x100;   // streams' chunks alternate in movi
inline constexpr uint32_t kAviMainTrustChunkType = 0x800;  // idx1 flags say the key frames

// "idx1" entry dwFlags.
inline constexpr uint32_t kAviIndexKeyFrame = 0x10;

// OpenDML standard index ("ix##") entry dwSize: the bit set for a chunk that is not a key frame.
inline constexpr uint32_t kStdIndexNotKeyFrame = 0x80000000u;

// OpenDML index headers: bIndexType, and wLongsPerEntry of each kind.
inline constexpr uint8_t kIndexOfIndexes = 0;  // super index "indx"
inline constexpr uint8_t kIndexOfChunks = 1;   // standard index "ix##"
inline constexpr uint8_t kSuperIndexLongsPerEntry = 4;
inline constexpr uint8_t kStdIndexLongsPerEntry = 2;

// Sizes of fixed-size chunks, without the 8-byte chunk header.
inline constexpr uint32_t kMainHeaderSize = 56;    // "avih"
inline constexpr uint32_t kStreamHeaderSize = 56;  // "strh"
inline constexpr uint32_t kBitmapInfoSize = 40;    // video "strf"; also its biSize
inline constexpr uint32_t kWaveFormatSize = 18;    // audio "strf" (with its cbSize)
inline constexpr uint32_t kOdmlHeaderSize = 248;   // "dmlh"

// Audio "strf" wFormatTag of G.711 mu-law.
inline constexpr uint16_t kWaveFormatMulaw = 7;

}  // namespace vsp::converter
