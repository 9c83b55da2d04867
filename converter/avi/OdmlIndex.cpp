/*
 * Collects the chunks of one stream in a pending standard index and serializes it into a caller's
 * buffer, leaving one super index entry for each index staged. The caller asks HasRoom first,
 * stages the pending index when it is full or its RIFF ends, and only then calls Add. The super
 * index keeps one fixed size, so it can be staged empty into the headers and again, filled, over
 * the same bytes.
 */
#include "converter/avi/OdmlIndex.h"

#include <cstring>

#include "converter/avi/AviFormat.h"

namespace vsp::converter {

namespace {

uint8_t* Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return p + 4;
}
uint8_t* Put64(uint8_t* p, uint64_t v) {
  return Put32(Put32(p, uint32_t(v)), uint32_t(v >> 32));
}
uint8_t* Put(uint8_t* p, const char* fourcc) {
  std::memcpy(p, fourcc, 4);
  return p + 4;
}

}  // namespace

OdmlStreamIndex::OdmlStreamIndex(const char* chunkId, const char* indexId, uint32_t maxPending,
                                 uint32_t maxSuper)
    : maxPending_(maxPending), maxSuper_(maxSuper) {
  std::memcpy(chunkId_, chunkId, 4);
  std::memcpy(indexId_, indexId, 4);
  pending_.reserve(maxPending);
}

bool OdmlStreamIndex::HasRoom(bool newIndex) const {
  const bool starts = newIndex || pending_.empty() || PendingFull();
  // Pending chunks will need a super index entry of their own once staged, so they count as one
  // already used. With maxSuper_ 2, one entry recorded and a full pending index, a further chunk
  // is refused.
  const size_t used = super_.size() + (pending_.empty() ? 0 : 1);
  return !starts || used + 1 <= maxSuper_;
}

size_t OdmlStreamIndex::BytesToWrite(bool adding) const {
  const size_t n = pending_.size();
  if (!adding) return n == 0 ? 0 : StdIndexChunkSize(n);
  if (n == 0) return StdIndexChunkSize(1);
  // A full index is written before the chunk starts another: 3 pending of at most 3 give 56 + 40
  // bytes, while with room left they give 64.
  if (PendingFull()) return StdIndexChunkSize(n) + StdIndexChunkSize(1);
  return StdIndexChunkSize(n + 1);
}

void OdmlStreamIndex::Add(int64_t base, int64_t payloadPos, uint32_t size, bool key,
                          uint32_t duration) {
  // The first chunk fixes the base for the whole index, so pending entries must be staged before
  // the base changes. Offsets from it are kept in 32 bits, and the size must leave bit 31 free for
  // the flag.
  if (pending_.empty()) {
    base_ = base;
    duration_ = 0;
  }
  pending_.push_back({uint32_t(payloadPos - base_), size | (key ? 0 : kStdIndexNotKeyFrame)});
  duration_ += duration;
}

size_t OdmlStreamIndex::StagePending(uint8_t* out, int64_t filePos) {
  const size_t size = StdIndexChunkSize(pending_.size());
  uint8_t* p = Put(out, indexId_);
  p = Put32(p, uint32_t(size - 8));
  *p++ = kStdIndexLongsPerEntry;  // wLongsPerEntry, low byte
  *p++ = 0;
  *p++ = 0;  // bIndexSubType
  *p++ = kIndexOfChunks;
  p = Put32(p, uint32_t(pending_.size()));
  p = Put(p, chunkId_);
  p = Put64(p, uint64_t(base_));
  p = Put32(p, 0);
  for (const Entry& e : pending_) p = Put32(Put32(p, e.offset), e.sizeAndFlag);
  super_.push_back({uint64_t(filePos), uint32_t(size), uint32_t(duration_)});
  // Clearing makes the next Add take a new base and restart the duration.
  pending_.clear();
  return size;
}

size_t OdmlStreamIndex::StageSuper(uint8_t* out) const {
  const size_t size = SuperIndexChunkSize(maxSuper_);
  // Unused entries stay zero; HasRoom keeps super_ within maxSuper_, which bounds the loop below
  // to this size.
  std::memset(out, 0, size);
  uint8_t* p = Put(out, "indx");
  p = Put32(p, uint32_t(size - 8));
  *p++ = kSuperIndexLongsPerEntry;  // wLongsPerEntry, low byte
  *p++ = 0;
  *p++ = 0;  // bIndexSubType
  *p++ = kIndexOfIndexes;
  p = Put32(p, uint32_t(super_.size()));
  p = Put(p, chunkId_);
  p += 12;  // dwReserved
  for (const SuperEntry& e : super_) p = Put32(Put32(Put64(p, e.offset), e.size), e.duration);
  return size;
}

}  // namespace vsp::converter
