// The OpenDML (AVI 2.0) indexes of one stream: the super index ("indx", reserved in the
// stream's header list and written at finish) and the standard indexes ("ix00", "ix01") it
// points to. Standard indexes are written into the movi lists as the file grows, each covering
// at most `maxPending` chunks of one RIFF, so the memory they take does not grow with the
// recording.
//
//   indx: wLongsPerEntry 4, bIndexSubType 0, bIndexType 0 (index of indexes), nEntriesInUse,
//         dwChunkId, 3 reserved; entries {qwOffset of the ix chunk, dwSize with its header,
//         dwDuration in stream ticks}
//   ix##: wLongsPerEntry 2, bIndexSubType 0, bIndexType 1 (index of chunks), nEntriesInUse,
//         dwChunkId, qwBaseOffset, 1 reserved; entries {dwOffset of the payload from the base,
//         dwSize with bit 31 set for a chunk that is not a key frame}
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vsp::converter {

// Super index entries reserved per stream, and chunks per standard index.
inline constexpr uint32_t kSuperIndexEntries = 2048;
inline constexpr uint32_t kStdIndexEntries = 16384;

// Sizes with the 8-byte chunk header.
inline constexpr size_t SuperIndexChunkSize(uint32_t entries) {
  return 8 + 24 + 16 * size_t(entries);
}
inline constexpr size_t StdIndexChunkSize(size_t entries) {
  return 8 + 24 + 8 * entries;
}

class OdmlStreamIndex {
 public:
  struct SuperEntry {
    uint64_t offset;  // file position of the ix chunk
    uint32_t size;    // its size with the chunk header
    uint32_t duration;
  };

  OdmlStreamIndex(const char* chunkId, const char* indexId, uint32_t maxPending, uint32_t maxSuper);

  // True when a chunk can still be added: the standard index it goes into has a super index
  // entry left. `newIndex` tells that the chunk starts a new standard index (a new RIFF).
  bool HasRoom(bool newIndex) const;
  // True when the pending standard index holds its maximum and must be written first.
  bool PendingFull() const { return pending_.size() >= maxPending_; }
  bool HasPending() const { return !pending_.empty(); }
  // Bytes of standard index still to be written into the current RIFF, with one more chunk
  // when `adding`.
  size_t BytesToWrite(bool adding) const;

  // Records a chunk whose payload is at `payloadPos`; `base` is the index base of its RIFF.
  void Add(int64_t base, int64_t payloadPos, uint32_t size, bool key, uint32_t duration);

  // Stages the pending standard index into `out` (StdIndexChunkSize bytes) and records its
  // super index entry at `filePos`, where it will be written; the pending entries are dropped.
  size_t StagePending(uint8_t* out, int64_t filePos);

  // Stages the whole super index chunk (SuperIndexChunkSize(maxSuper) bytes) into `out`.
  size_t StageSuper(uint8_t* out) const;

  const std::vector<SuperEntry>& Super() const { return super_; }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t sizeAndFlag;
  };
  char chunkId_[4];
  char indexId_[4];
  uint32_t maxPending_;
  uint32_t maxSuper_;
  int64_t base_ = 0;
  uint64_t duration_ = 0;
  std::vector<Entry> pending_;
  std::vector<SuperEntry> super_;
};

}  // namespace vsp::converter
