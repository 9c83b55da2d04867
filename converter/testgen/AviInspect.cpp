#include "converter/testgen/AviInspect.h"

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

struct Parser {
  const Bytes& b;
  std::string* error;

  bool Fail(const std::string& what) {
    if (error) *error = what;
    return false;
  }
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
      } else if (id == "LIST") {
        if (size < 4 || Fourcc(b, pos + 8) != "strl") return Fail("unexpected list in hdrl");
        if (!StreamList(pos + 12, pos + 8 + size, info)) return false;
      }
      pos += 8 + size + (size & 1);
    }
    return true;
  }

  bool Movi(size_t pos, size_t end, AviInfo& info) {
    while (end - pos >= 8) {
      AviChunk c{Fourcc(b, pos), Le32(b, pos + 4), pos};
      if (c.size > end - pos - 8) return Fail("chunk " + c.id + " overruns movi");
      pos += 8 + c.size;
      if (c.size & 1) {
        if (pos >= end) return Fail("odd chunk without pad byte");
        if (b[pos] != 0) return Fail("pad byte not zero");
        ++pos;
      }
      info.chunks.push_back(std::move(c));
    }
    for (size_t i = pos; i < end; ++i) {
      if (b[i] != 0) return Fail("junk at the end of movi");
    }
    info.closingZeros = end - pos;
    return true;
  }

  bool Parse(AviInfo& info) {
    if (!Fits(0, 12) || Fourcc(b, 0) != "RIFF" || Fourcc(b, 8) != "AVI ") {
      return Fail("not a RIFF AVI file");
    }
    info.riffSize = Le32(b, 4);
    if (size_t(info.riffSize) + 8 != b.size()) return Fail("RIFF size is not file length - 8");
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
    if (info.moviSize < 4 || !Fits(m + 8, info.moviSize)) return Fail("movi overruns the file");
    const size_t moviEnd = m + 8 + info.moviSize;
    if (!Movi(m + 12, moviEnd, info)) return false;

    const size_t x = moviEnd + (info.moviSize & 1);
    if (!Fits(x, 8) || Fourcc(b, x) != "idx1") return Fail("no idx1 after movi");
    const uint32_t indexSize = Le32(b, x + 4);
    if (indexSize % 16 != 0) return Fail("idx1 size not a multiple of 16");
    if (x + 8 + size_t(indexSize) != b.size()) return Fail("idx1 does not end the file");
    for (size_t e = x + 8; e < b.size(); e += 16) {
      info.index.push_back({Fourcc(b, e), Le32(b, e + 4), Le32(b, e + 8), Le32(b, e + 12)});
    }
    if (info.index.size() != info.chunks.size()) return Fail("idx1 entries != chunks");
    for (size_t i = 0; i < info.chunks.size(); ++i) {
      const AviChunk& c = info.chunks[i];
      const AviIndexEntry& e = info.index[i];
      if (e.id != c.id || e.size != c.size || size_t(e.offset) != c.pos - (m + 8)) {
        return Fail("idx1 entry " + std::to_string(i) + " does not match its chunk");
      }
    }
    return true;
  }
};

}  // namespace

std::optional<AviInfo> InspectAvi(const Bytes& file, std::string* error) {
  AviInfo info;
  Parser parser{file, error};
  if (!parser.Parse(info)) return std::nullopt;
  return info;
}

}  // namespace vsp::converter::testgen
