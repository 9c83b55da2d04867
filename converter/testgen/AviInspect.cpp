/*
 * Parses a whole AVI file held in memory and checks that its indexes agree with its chunks,
 * stopping at the first mismatch with a message. InspectAvi runs Parser::Parse, which walks the
 * header lists, the first movi list and idx1, then any AVIX RIFFs, and last the OpenDML indexes.
 * On the way StreamList collects the super index entries and Movi the ix chunk positions;
 * OpenDmlIndexes joins the two, so it has to run after both have seen the whole file. Results
 * gather in one AviInfo, handed out only when every check passes.
 */
#include "converter/testgen/AviInspect.h"

#include <map>

#include "converter/avi/AviFormat.h"

namespace vsp::converter::testgen {

uint32_t Le32(const Bytes& b, size_t pos) {
  return uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 |
         uint32_t(b[pos + 3]) << 24;
}

uint16_t Le16(const Bytes& b, size_t pos) {
  return uint16_t(b[pos] | b[pos + 1] << 8);
}

namespace {

std::string Fourcc(const Bytes& b, size_t pos) {
  return std::string(reinterpret_cast<const char*>(b.data() + pos), 4);
}

uint64_t Le64(const Bytes& b, size_t pos) {
  return uint64_t(Le32(b, pos)) | uint64_t(Le32(b, pos + 4)) << 32;
}

// One super index entry: file offset of an ix chunk's header, its size with the 8 header bytes,
// and the duration it covers.
struct SuperEntry {
  uint64_t offset;
  uint32_t size, duration;
};

// Good for one Parse: the members gather across the walk and are not reset. b refers to the
// caller's bytes, which must outlive the parser.
struct Parser {
  const Bytes& b;
  std::string* error;
  std::vector<std::vector<SuperEntry>> supers;  // per stream
  std::vector<std::string> superIds;            // dwChunkId of each stream's super index
  std::map<size_t, size_t> stdIndexAt;          // position of an ix## chunk -> its size field

  bool Fail(const std::string& what) {
    if (error) *error = what;
    return false;
  }
  // Subtracts instead of adding, since pos + n could wrap for a huge n; the first test keeps the
  // subtraction from going below zero.
  bool Fits(size_t pos, size_t n) const { return pos <= b.size() && n <= b.size() - pos; }

  bool StreamList(size_t pos, size_t end, AviInfo& info) {
    AviStream s;
    while (pos < end) {
      if (!Fits(pos, 8) || pos + 8 > end) return Fail("truncated chunk in strl");
      const std::string id = Fourcc(b, pos);
      const uint32_t size = Le32(b, pos + 4);
      if (size > end - pos - 8) return Fail(id + " overruns its strl");
      if (id == "strh") {
        if (size != 56) return Fail("strh size");
        const size_t d = pos + 8;
        s.headerPos = d;
        s.type = Fourcc(b, d);
        s.handler = Fourcc(b, d + 4);
        s.flags = Le32(b, d + 8);
        s.initialFrames = Le32(b, d + 16);
        s.scale = Le32(b, d + 20);
        s.rate = Le32(b, d + 24);
        s.start = Le32(b, d + 28);
        s.length = Le32(b, d + 32);
        s.suggestedBufferSize = Le32(b, d + 36);
        s.quality = Le32(b, d + 40);
        s.sampleSize = Le32(b, d + 44);
        for (int i = 0; i < 4; ++i) s.frame[i] = int16_t(Le16(b, d + 48 + 2 * size_t(i)));
      } else if (id == "strf") {
        s.format.assign(b.begin() + std::ptrdiff_t(pos + 8),
                        b.begin() + std::ptrdiff_t(pos + 8 + size));
      } else if (id == "indx") {
        const size_t d = pos + 8;
        if (size < 24 || (size - 24) % 16 != 0) return Fail("indx size");
        if (Le16(b, d) != 4 || b[d + 2] != 0 || b[d + 3] != 0)
          return Fail("indx is no super index");
        const uint32_t inUse = Le32(b, d + 4);
        s.hasSuperIndex = true;
        // Entries of 16 bytes follow a 24-byte head: size 280 gives (280 - 24) / 16 = 16 slots, of
        // which inUse may fill fewer.
        s.superIndexCapacity = (size - 24) / 16;
        if (inUse > s.superIndexCapacity) return Fail("indx entries past its size");
        // This stream is pushed only at the end of StreamList, so the current stream count is its
        // index; resizing leaves blank slots for earlier streams without an indx.
        superIds.resize(info.streams.size() + 1);
        supers.resize(info.streams.size() + 1);
        superIds[info.streams.size()] = Fourcc(b, d + 8);
        for (uint32_t e = 0; e < inUse; ++e) {
          const size_t at = d + 24 + 16 * size_t(e);
          supers[info.streams.size()].push_back({Le64(b, at), Le32(b, at + 8), Le32(b, at + 12)});
          s.superDurations.push_back(Le32(b, at + 12));
        }
      }
      pos += 8 + size + (size & 1);
    }
    if (s.type.empty()) return Fail("strl without strh");
    info.streams.push_back(std::move(s));
    return true;
  }

  bool Header(size_t pos, size_t end, AviInfo& info) {
    while (pos < end) {
      if (pos + 8 > end) return Fail("truncated chunk in hdrl");
      const std::string id = Fourcc(b, pos);
      const uint32_t size = Le32(b, pos + 4);
      if (size > end - pos - 8) return Fail(id + " overruns hdrl");
      if (id == "avih") {
        if (size != 56) return Fail("avih size");
        for (size_t i = 0; i < 14; ++i) info.avih[i] = Le32(b, pos + 8 + 4 * i);
      } else if (id == "LIST" && size >= 4 && Fourcc(b, pos + 8) == "odml") {
        // The list needs its type (4), a chunk header (8) and the frame count (4) before the count
        // at pos + 20 may be read.
        if (size < 4 + 8 + 4 || Fourcc(b, pos + 12) != "dmlh" || Le32(b, pos + 16) < 4) {
          return Fail("odml without dmlh");
        }
        info.dmlhFrames = Le32(b, pos + 20);
      } else if (id == "LIST") {
        if (size < 4 || Fourcc(b, pos + 8) != "strl") return Fail("unexpected list in hdrl");
        if (!StreamList(pos + 12, pos + 8 + size, info)) return false;
      }
      pos += 8 + size + (size & 1);
    }
    return true;
  }

  bool Movi(size_t pos, size_t end, AviInfo& info, size_t riff) {
    while (end - pos >= 8) {
      AviChunk c{Fourcc(b, pos), Le32(b, pos + 4), pos, riff};
      if (c.size > end - pos - 8) return Fail("chunk " + c.id + " overruns movi");
      pos += 8 + c.size;
      if (c.size & 1) {
        if (pos >= end) return Fail("odd chunk without pad byte");
        if (b[pos] != 0) return Fail("pad byte not zero");
        ++pos;
      }
      // ix chunks are kept out of info.chunks because idx1 is matched against that list one to
      // one; OpenDmlIndexes finds them by position.
      if (c.id.rfind("ix", 0) == 0) {
        stdIndexAt[c.pos] = c.size;
        ++info.stdIndexChunks;
        continue;
      }
      info.chunks.push_back(std::move(c));
    }
    for (size_t i = pos; i < end; ++i) {
      if (b[i] != 0) return Fail("junk at the end of movi");
    }
    // The chunk loop leaves fewer than 8 bytes, so this is 0 to 7, and a later movi list
    // overwrites the value of an earlier one.
    info.closingZeros = end - pos;
    return true;
  }

  bool Parse(AviInfo& info) {
    if (!Fits(0, 12) || Fourcc(b, 0) != "RIFF" || Fourcc(b, 8) != "AVI ") {
      return Fail("not a RIFF AVI file");
    }
    info.riffSize = Le32(b, 4);
    if (!Fits(8, info.riffSize)) return Fail("RIFF size is past the end of the file");
    const size_t firstEnd = 8 + size_t(info.riffSize);
    info.riffSizes.push_back(firstEnd);
    if (!Fits(12, 12) || Fourcc(b, 12) != "LIST" || Fourcc(b, 20) != "hdrl") {
      return Fail("no hdrl list");
    }
    info.hdrlSize = Le32(b, 16);
    const size_t hdrlEnd = 20 + size_t(info.hdrlSize);
    if (!Fits(20, info.hdrlSize) || info.hdrlSize < 4) return Fail("hdrl overruns the file");
    if (!Header(24, hdrlEnd, info)) return false;

    info.moviListPos = hdrlEnd + (info.hdrlSize & 1);
    const size_t m = info.moviListPos;
    if (!Fits(m, 12) || Fourcc(b, m) != "LIST" || Fourcc(b, m + 8) != "movi") {
      return Fail("no movi list after hdrl");
    }
    info.moviSize = Le32(b, m + 4);
    // Below 4 the list would end before its first chunk position, m + 12, and the unsigned end -
    // pos in Movi would wrap.
    if (info.moviSize < 4 || !Fits(m + 8, info.moviSize)) return Fail("movi overruns the file");
    const size_t moviEnd = m + 8 + info.moviSize;
    if (!Movi(m + 12, moviEnd, info, 0)) return false;

    const size_t x = moviEnd + (info.moviSize & 1);
    if (!Fits(x, 8) || Fourcc(b, x) != "idx1") return Fail("no idx1 after movi");
    const uint32_t indexSize = Le32(b, x + 4);
    if (indexSize % 16 != 0) return Fail("idx1 size not a multiple of 16");
    if (x + 8 + size_t(indexSize) != firstEnd) return Fail("idx1 does not end the RIFF");
    for (size_t e = x + 8; e < firstEnd; e += 16) {
      info.index.push_back({Fourcc(b, e), Le32(b, e + 4), Le32(b, e + 8), Le32(b, e + 12)});
    }
    // Has to run before Extensions, which adds the chunks of later RIFFs to info.chunks while idx1
    // covers the first alone.
    if (info.index.size() != info.chunks.size()) return Fail("idx1 entries != chunks");
    for (size_t i = 0; i < info.chunks.size(); ++i) {
      const AviChunk& c = info.chunks[i];
      const AviIndexEntry& e = info.index[i];
      // Offsets count from the movi type code at m + 8, so the first chunk, at m + 12, has offset
      // 4.
      if (e.id != c.id || e.size != c.size || size_t(e.offset) != c.pos - (m + 8)) {
        return Fail("idx1 entry " + std::to_string(i) + " does not match its chunk");
      }
    }
    return Extensions(firstEnd, info) && OpenDmlIndexes(info);
  }

  // The "AVIX" RIFFs after the first, each holding one movi list.
  bool Extensions(size_t pos, AviInfo& info) {
    while (pos < b.size()) {
      if (!info.dmlhFrames) return Fail("data after the RIFF of a file without odml");
      if (!Fits(pos, 24) || Fourcc(b, pos) != "RIFF" || Fourcc(b, pos + 8) != "AVIX" ||
          Fourcc(b, pos + 12) != "LIST" || Fourcc(b, pos + 20) != "movi") {
        return Fail("no RIFF AVIX with a movi list at " + std::to_string(pos));
      }
      const size_t size = Le32(b, pos + 4);
      if (!Fits(pos + 8, size)) return Fail("AVIX overruns the file");
      // The RIFF size covers the AVIX code (4) and the list's id and size (8) besides the list: a
      // list size of 100 needs 112.
      if (size_t(Le32(b, pos + 16)) + 12 != size) return Fail("AVIX movi size");
      // riffSizes already holds the first RIFF, so its length before the push numbers this one: 1
      // for the first AVIX.
      if (!Movi(pos + 24, pos + 8 + size, info, info.riffSizes.size())) return false;
      info.riffSizes.push_back(8 + size);
      pos += 8 + size;
    }
    return true;
  }

  // Every stream with a super index: its standard indexes, at the places the super index
  // gives, list exactly the chunks of the stream, in order.
  bool OpenDmlIndexes(AviInfo& info) {
    size_t listed = 0;
    for (size_t s = 0; s < info.streams.size(); ++s) {
      AviStream& stream = info.streams[s];
      // Also guards supers[s] and superIds[s], which stay shorter than info.streams when the last
      // streams have no indx.
      if (!stream.hasSuperIndex) continue;
      std::map<size_t, size_t> chunkAt;  // header position -> position in info.chunks
      std::vector<size_t> own;
      for (size_t i = 0; i < info.chunks.size(); ++i) {
        if (info.chunks[i].id == superIds[s]) own.push_back(i), chunkAt[info.chunks[i].pos] = i;
      }
      for (const SuperEntry& e : supers[s]) {
        const auto ix = stdIndexAt.find(size_t(e.offset));
        if (ix == stdIndexAt.end()) return Fail("super index entry names no ix chunk");
        if (e.size != ix->second + 8) return Fail("super index entry size");
        const size_t d = size_t(e.offset) + 8;
        if (Le16(b, d) != 2 || b[d + 2] != 0 || b[d + 3] != 1) return Fail("ix is no std index");
        if (Fourcc(b, d + 8) != superIds[s]) return Fail("ix chunk id");
        const uint32_t n = Le32(b, d + 4);
        // Ties the entry count to the chunk's size, 24 + 8 * 3 = 48 for three entries, which keeps
        // the loop below inside the chunk.
        if (24 + 8 * size_t(n) != ix->second) return Fail("ix size");
        const uint64_t base = Le64(b, d + 12);
        uint64_t duration = 0;
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t offset = Le32(b, d + 24 + 8 * size_t(k));
          const uint32_t size = Le32(b, d + 28 + 8 * size_t(k));
          // An entry points at a chunk's data, while chunkAt is keyed by its header 8 bytes
          // earlier: base 1000 and offset 508 look up 1500.
          const auto chunk = chunkAt.find(size_t(base + offset - 8));
          if (chunk == chunkAt.end()) return Fail("ix entry names no chunk");
          if (info.chunks[chunk->second].size != (size & ~kStdIndexNotKeyFrame))
            return Fail("ix size");
          stream.indexedChunks.push_back(chunk->second);
          stream.indexedKeys.push_back((size & kStdIndexNotKeyFrame) == 0);
          // Audio is counted in bytes, other streams in chunks: three video chunks give 3, two
          // audio chunks of 800 bytes give 1600.
          duration += stream.type == "auds" ? (size & ~kStdIndexNotKeyFrame) : 1;
        }
        if (duration != e.duration) return Fail("super index duration");
      }
      // Comparing whole lists catches a chunk that is missing, repeated or out of order, as own
      // follows file order.
      if (stream.indexedChunks != own) return Fail("std indexes do not list the stream's chunks");
      listed += supers[s].size();
    }
    // Without any super index listed stays 0, so a single ix chunk is enough to fail.
    if (listed != stdIndexAt.size()) return Fail("ix chunk outside every super index");
    return true;
  }
};

}  // namespace

std::optional<AviInfo> InspectAvi(const Bytes& file, std::string* error) {
  AviInfo info;
  Parser parser{file, error, {}, {}, {}};
  if (!parser.Parse(info)) return std::nullopt;
  return info;
}

}  // namespace vsp::converter::testgen
