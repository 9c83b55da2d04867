#include "converter/avi/PesToAvi.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "converter/avi/AviFormat.h"
#include "converter/pes/PesPacket.h"

namespace vsp::converter {

namespace {

constexpr size_t kStagingSize = 8 + 16 * size_t(kMaxChunks);
constexpr uint8_t kSilence = 0xFF;  // mu-law zero level
// The audio stream's suggested buffer size, also the length its header holds until finish.
constexpr uint32_t kAudioBufferSize = 26880;
// Audio bytes per second: one byte per mu-law sample.
constexpr uint32_t kAudioByteRate = uint32_t(kAudioSampleRate);

// Staged little-endian values; `at` is the staging cursor.
struct Stager {
  uint8_t* buffer;
  size_t& at;

  void U32(uint32_t v) {
    uint8_t* p = buffer + at;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
    at += 4;
  }
  void U16(uint16_t v) {
    buffer[at++] = uint8_t(v);
    buffer[at++] = uint8_t(v >> 8);
  }
  void Fourcc(const char* f) {
    std::memcpy(buffer + at, f, 4);
    at += 4;
  }
  // Starts a list or chunk whose size is patched by End; returns the size field's position.
  size_t Begin(const char* id) {
    Fourcc(id);
    const size_t sizeAt = at;
    U32(0);
    return sizeAt;
  }
  void End(size_t sizeAt) {
    const size_t saved = at;
    at = sizeAt;
    U32(uint32_t(saved - sizeAt - 4));
    at = saved;
  }
};

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The nominal frame rate; a track without a usable one gets 30.
int32_t NominalRate(const AVI_TRACK& track) {
  return track.frameRate > 0 ? track.frameRate : 30;
}

std::string TrackFileName(const std::string& name, int track) {
  if (track == 0) return name;
  const std::string suffix = "-" + std::to_string(track + 1);
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name + suffix;
  }
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

CPesToAvi::CPesToAvi(int32_t videoMode, int32_t audioMode)
    : videoMode_(videoMode), audioMode_(audioMode) {}

CPesToAvi::~CPesToAvi() = default;

int32_t CPesToAvi::TrackOp(int32_t op, AVI_TRACK* tracks, const TrackArg& arg) {
  if (op < kTrackBegin || op > kTrackFinish) return kTrackBadOp;
  if (tracks == nullptr) return kTrackRefused;
  switch (op) {
    case kTrackBegin:
      if (arg.fileName == nullptr) {
        createErrno_ = EINVAL;
        return kTrackCreateError;
      }
      return Begin(std::span<AVI_TRACK, kTrackCount>(tracks, kTrackCount), arg.fileName);
    case kTrackAddPacket:
      return AddPacket(*tracks, arg.packet, arg.length);
    case kTrackFinish:
      return Finish(std::span<AVI_TRACK, kTrackCount>(tracks, kTrackCount));
    default:
      return kTrackBadOp;
  }
}

void CPesToAvi::SetLimits(const AviLimits& limits) {
  limits_ = limits;
  limits_.stdIndexEntries = std::clamp<uint32_t>(limits.stdIndexEntries, 1, kStdIndexEntries);
  limits_.superIndexEntries = std::clamp<uint32_t>(limits.superIndexEntries, 1, kSuperIndexEntries);
}

OdmlTrack::OdmlTrack(bool video, bool audio, const AviLimits& limits) {
  if (video) this->video.emplace("00dc", "ix00", limits.stdIndexEntries, limits.superIndexEntries);
  if (audio) {
    this->audio.emplace(video ? "01wb" : "00wb", video ? "ix01" : "ix00", limits.stdIndexEntries,
                        limits.superIndexEntries);
  }
}

// Stages the headers of the file; with `odml` each stream list gets its super index (written
// at finish) and the header list the "odml" list.
void CPesToAvi::StageHeaders(AVI_TRACK& t, bool odml) {
  const bool video = t.videoEnabled != 0;
  const bool audio = t.audioEnabled != 0;
  const int32_t r = NominalRate(t);
  const uint32_t w = uint32_t(t.width);
  const uint32_t h = uint32_t(t.height);
  const int64_t base = t.file.Position();  // 0: headers start the file
  cursor_ = 0;
  Stager s{staging_.get(), cursor_};

  s.Fourcc("RIFF");
  s.U32(0);  // patched at finish
  s.Fourcc("AVI ");
  const size_t hdrl = s.Begin("LIST");
  s.Fourcc("hdrl");

  s.Fourcc("avih");
  s.U32(kMainHeaderSize);
  if (video) {
    s.U32(uint32_t(1000000.0 / r + 0.99));            // dwMicroSecPerFrame
    s.U32(0);                                         // dwMaxBytesPerSec
    s.U32(0);                                         // dwPaddingGranularity
    s.U32(kAviMainHasIndex | kAviMainIsInterleaved);  // dwFlags
    t.totalFramesPos = base + int64_t(cursor_);
    s.U32(0);              // dwTotalFrames
    s.U32(0);              // dwInitialFrames
    s.U32(audio ? 2 : 1);  // dwStreams
    s.U32(0);              // dwSuggestedBufferSize
    s.U32(w);
    s.U32(h);
  } else {
    s.U32(1000);                                       // dwMicroSecPerFrame
    s.U32(kAudioByteRate);                             // dwMaxBytesPerSec
    s.U32(0);                                          // dwPaddingGranularity
    s.U32(kAviMainHasIndex | kAviMainTrustChunkType);  // dwFlags
    t.totalFramesPos = base + int64_t(cursor_);
    s.U32(0);                 // dwTotalFrames
    s.U32(0);                 // dwInitialFrames
    s.U32(1);                 // dwStreams
    s.U32(kAudioBufferSize);  // dwSuggestedBufferSize
    s.U32(0);                 // dwWidth
    s.U32(0);                 // dwHeight
  }
  for (int i = 0; i < 4; ++i) s.U32(0);  // dwReserved

  if (video) {
    const bool mpeg4 = t.codec == kCodecMpeg4;
    const size_t strl = s.Begin("LIST");
    s.Fourcc("strl");
    s.Fourcc("strh");
    s.U32(kStreamHeaderSize);
    s.Fourcc("vids");
    s.Fourcc(mpeg4 ? "divx" : "MJPG");
    s.U32(0);  // dwFlags
    s.U16(0);  // wPriority
    s.U16(0);  // wLanguage
    s.U32(0);  // dwInitialFrames
    t.videoScalePos = base + int64_t(cursor_);
    s.U32(1);  // dwScale
    t.videoRatePos = base + int64_t(cursor_);
    s.U32(uint32_t(r));  // dwRate, replaced by the measured rate
    s.U32(0);            // dwStart
    t.videoLengthPos = base + int64_t(cursor_);
    s.U32(0);      // dwLength, the number of frames at finish
    s.U32(0);      // dwSuggestedBufferSize
    s.U32(10000);  // dwQuality
    s.U32(0);      // dwSampleSize
    s.U16(0);
    s.U16(0);
    s.U16(uint16_t(w));
    s.U16(uint16_t(h));
    s.Fourcc("strf");
    s.U32(kBitmapInfoSize);
    s.U32(kBitmapInfoSize);  // biSize
    s.U32(w);
    s.U32(h);
    s.U16(1);   // biPlanes
    s.U16(24);  // biBitCount
    s.Fourcc(mpeg4 ? "DIVX" : "MJPG");
    s.U32(w * h * 3);  // biSizeImage
    for (int i = 0; i < 4; ++i) s.U32(0);
    if (odml) {
      t.odml->videoIndexPos = base + int64_t(cursor_);
      cursor_ += t.odml->video->StageSuper(staging_.get() + cursor_);
    }
    s.End(strl);
  }
  if (audio) {
    const size_t strl = s.Begin("LIST");
    s.Fourcc("strl");
    s.Fourcc("strh");
    s.U32(kStreamHeaderSize);
    s.Fourcc("auds");
    s.U32(0);  // fccHandler
    s.U32(0);
    s.U16(0);
    s.U16(0);
    s.U32(0);
    s.U32(1);                           // dwScale
    s.U32(uint32_t(kAudioSampleRate));  // dwRate
    s.U32(0);
    t.audioLengthPos = base + int64_t(cursor_);
    s.U32(kAudioBufferSize);  // dwLength, replaced by the sample count
    s.U32(kAudioBufferSize);  // dwSuggestedBufferSize
    s.U32(0);                 // dwQuality
    s.U32(1);                 // dwSampleSize
    for (int i = 0; i < 4; ++i) s.U16(0);
    s.Fourcc("strf");
    s.U32(kWaveFormatSize);
    s.U16(kWaveFormatMulaw);            // wFormatTag
    s.U16(1);                           // nChannels
    s.U32(uint32_t(kAudioSampleRate));  // nSamplesPerSec
    s.U32(kAudioByteRate);              // nAvgBytesPerSec
    s.U16(1);                           // nBlockAlign
    s.U16(8);                           // wBitsPerSample
    s.U16(0);                           // cbSize
    if (odml) {
      t.odml->audioIndexPos = base + int64_t(cursor_);
      cursor_ += t.odml->audio->StageSuper(staging_.get() + cursor_);
    }
    s.End(strl);
  }
  if (odml) {
    const size_t list = s.Begin("LIST");
    s.Fourcc("odml");
    s.Fourcc("dmlh");
    s.U32(kOdmlHeaderSize);
    t.odml->dmlhFramesPos = base + int64_t(cursor_);
    for (int i = 0; i < 62; ++i) s.U32(0);  // dwTotalFrames, then reserved
    s.End(list);
  }
  s.End(hdrl);
}

// True when the planned chunks make a whole AVI 1.0 file within the limits: headers, the movi
// list, idx1, and room for 4 closing zero bytes, as adding a chunk asks.
bool CPesToAvi::FitsAvi1(const AVI_TRACK& t, size_t headerSize) const {
  if (t.plan.chunks > kMaxChunks) return false;
  const uint64_t size = headerSize + 12 + t.plan.moviBytes + 4 + 8 + 16 * t.plan.chunks;
  return size <= uint64_t(std::max<int64_t>(limits_.fileSize, 0));
}

void CPesToAvi::ReleaseTracks(std::span<AVI_TRACK, kTrackCount> tracks) {
  for (AVI_TRACK& t : tracks) {
    t.file.Discard();
    t.index = {};
    t.odml.reset();
  }
}

int32_t CPesToAvi::Begin(std::span<AVI_TRACK, kTrackCount> tracks, const std::string& name) {
  if (staging_) return kTrackBusy;
  limitReached_ = AviLimit::None;
  staging_.reset(new uint8_t[kStagingSize]);
  for (int i = 0; i < kTrackCount; ++i) {
    AVI_TRACK& t = tracks[size_t(i)];
    if (!t.videoEnabled && !t.audioEnabled) continue;
    t.firstChunk = 1;
    t.videoChunks = 0;
    t.audioChunks = 0;
    t.index.clear();
    t.index.reserve(kMaxChunks);
    t.odml.reset();
    int32_t failure = kTrackOk;
    if (!t.file.Create(TrackFileName(name, i))) {
      createErrno_ = errno;
      failure = kTrackCreateError;
    } else {
      StageHeaders(t, false);
      if (!FitsAvi1(t, cursor_)) {
        t.odml = std::make_unique<OdmlTrack>(t.videoEnabled != 0, t.audioEnabled != 0, limits_);
        StageHeaders(t, true);
      }
      if (!t.file.Append(staging_.get(), cursor_)) failure = kTrackWriteError;
      cursor_ = 0;
    }
    if (failure != kTrackOk) {
      ReleaseTracks(tracks);
      staging_.reset();
      return failure;
    }
  }
  return kTrackOk;
}

int32_t CPesToAvi::AddPacket(AVI_TRACK& t, const uint8_t* packet, size_t length) {
  if (!t.videoEnabled && !t.audioEnabled) return kTrackRefused;
  if (packet == nullptr || !HasStartCode(packet, length)) return kTrackNotPacket;
  const PacketKind kind = KindOf(packet, length);
  if (kind == PacketKind::Other) return kTrackNotPacket;
  const bool isAudio = kind == PacketKind::Audio;
  if (!isAudio && !t.videoEnabled) return kTrackRefused;
  if (isAudio && !t.audioEnabled) return kTrackRefused;
  if (!t.file.IsOpen()) return kTrackRefused;  // not begun
  if (t.file.Failed()) return kTrackWriteError;

  // The payload: video up to its last non-zero byte; audio with the track's chunk size. An
  // audio packet shorter than that keeps its samples and is filled up with silence, so the
  // stream keeps its timing and every chunk has the size the headers promise.
  PayloadCut cut;
  size_t size;
  if (isAudio) {
    cut = CutAudioPayload(length, t.audioChunkSize);
    if (cut.size == 0) return kTrackNotPacket;
    size = size_t(t.audioChunkSize);
  } else {
    cut = CutVideoPayload(packet, length);
    if (cut.size == 0) return kTrackNotPacket;
    size = cut.size;
  }
  const uint8_t* payload = packet + cut.offset;
  const bool key = isAudio || t.codec != kCodecMpeg4 || IsMpeg4KeyFrame(payload, cut.size);
  // A stream's length in frames or samples is a 32-bit count; the chunk counters are int32.
  const uint64_t chunks = uint64_t(isAudio ? t.audioChunks : t.videoChunks) + 1;
  const uint64_t streamLength = isAudio ? chunks * size : chunks;
  if (chunks > uint64_t(INT32_MAX) || streamLength > limits_.streamLength) {
    return Refuse(AviLimit::StreamLength);
  }
  if (t.odml) return AddOdml(t, isAudio, payload, cut.size, size, key);

  // Limits: the chunk count of the index arrays, and a file that with this chunk, its pad
  // byte, the closing zero bytes and the whole index still stays below the size limit.
  const uint32_t count = uint32_t(t.videoChunks) + uint32_t(t.audioChunks);
  if (count >= kMaxChunks) return Refuse(AviLimit::Avi1);
  const int64_t need = t.file.Position() + (t.firstChunk ? 12 : 0) + 8 + int64_t(size) +
                       int64_t(size & 1) + 4 + 8 + 16 * (int64_t(count) + 1);
  if (need > limits_.fileSize) return Refuse(AviLimit::Avi1);

  if (t.firstChunk && !StartMovi(t)) return kTrackWriteError;
  t.index.push_back({uint32_t(t.file.Position() - (t.moviSizePos + 4)), uint32_t(size),
                     uint8_t(isAudio), uint8_t(key)});
  if (isAudio) {
    ++t.audioChunks;
  } else {
    ++t.videoChunks;
  }
  const char* id = !isAudio ? "00dc" : (t.videoEnabled ? "01wb" : "00wb");
  return WriteChunk(t, id, payload, cut.size, size) ? kTrackOk : kTrackWriteError;
}

bool CPesToAvi::StartMovi(AVI_TRACK& t) {
  static const uint8_t kMovi[12] = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
  t.moviSizePos = t.file.Position() + 4;
  if (t.odml) t.odml->moviBase = t.moviSizePos + 4;
  if (!t.file.Append(kMovi, sizeof kMovi)) return false;
  t.firstChunk = 0;
  return true;
}

// Writes one chunk: id, size, the `cut` bytes of the payload, silence up to `size`, and a pad
// byte after an odd size.
bool CPesToAvi::WriteChunk(AVI_TRACK& t, const char* id, const uint8_t* payload, size_t cut,
                           size_t size) {
  static const uint8_t kZero = 0;
  static const std::array<uint8_t, 4096> silence = [] {
    std::array<uint8_t, 4096> a;
    a.fill(kSilence);
    return a;
  }();
  uint8_t header[8];
  std::memcpy(header, id, 4);
  PutLe32(header + 4, uint32_t(size));
  iovec parts[3] = {{header, 8}, {const_cast<uint8_t*>(payload), cut}};
  int count_parts = 2;
  size_t fill = size - cut;
  if (fill == 0 && (size & 1)) parts[count_parts++] = {const_cast<uint8_t*>(&kZero), 1};
  if (!t.file.Append(parts, count_parts)) return false;
  if (fill > 0) {
    while (fill > 0) {
      const size_t n = fill < silence.size() ? fill : silence.size();
      if (!t.file.Append(silence.data(), n)) return false;
      fill -= n;
    }
    if ((size & 1) && !t.file.Append(&kZero, 1)) return false;
  }
  return true;
}

int32_t CPesToAvi::AddOdml(AVI_TRACK& t, bool isAudio, const uint8_t* payload, size_t cut,
                           size_t size, bool key) {
  OdmlTrack& o = *t.odml;
  OdmlStreamIndex& index = isAudio ? *o.audio : *o.video;

  // A new RIFF when this one cannot take the chunk, the standard indexes still to be written
  // into it, and in the first RIFF its idx1 entry.
  bool newRiff = false;
  if (!t.firstChunk && o.chunksInRiff > 0) {
    uint64_t end = uint64_t(t.file.Position()) + 8 + size + (size & 1);
    if (o.video) end += o.video->BytesToWrite(!isAudio);
    if (o.audio) end += o.audio->BytesToWrite(isAudio);
    if (o.firstRiff) end += 8 + 16 * (t.index.size() + 1);
    newRiff = end - uint64_t(o.riffStart) > uint64_t(limits_.riffSize) ||
              (o.firstRiff && t.index.size() >= kMaxChunks);
  }
  if (!index.HasRoom(newRiff)) return Refuse(AviLimit::Index);

  if (t.firstChunk && !StartMovi(t)) return kTrackWriteError;
  if (newRiff && !(EndRiff(t) && StartAvix(t))) return kTrackWriteError;
  if (index.PendingFull() && !WritePendingIndex(t, index)) return kTrackWriteError;

  const int64_t pos = t.file.Position();
  if (o.firstRiff) {
    t.index.push_back({uint32_t(pos - o.moviBase), uint32_t(size), uint8_t(isAudio), uint8_t(key)});
  }
  index.Add(o.moviBase, pos + 8, uint32_t(size), key, isAudio ? uint32_t(size) : 1);
  ++o.chunksInRiff;
  if (isAudio) {
    ++t.audioChunks;
  } else {
    ++t.videoChunks;
  }
  const char* id = !isAudio ? "00dc" : (t.videoEnabled ? "01wb" : "00wb");
  return WriteChunk(t, id, payload, cut, size) ? kTrackOk : kTrackWriteError;
}

bool CPesToAvi::WritePendingIndex(AVI_TRACK& t, OdmlStreamIndex& index) {
  const size_t size = index.StagePending(staging_.get(), t.file.Position());
  return t.file.Append(staging_.get(), size);
}

// Ends the current RIFF: its standard indexes, the movi size, for the first RIFF its frame
// count and idx1, and the RIFF size.
bool CPesToAvi::EndRiff(AVI_TRACK& t) {
  OdmlTrack& o = *t.odml;
  AviOutput& f = t.file;
  for (OdmlStreamIndex* index : {o.video ? &*o.video : nullptr, o.audio ? &*o.audio : nullptr}) {
    if (index && index->HasPending() && !WritePendingIndex(t, *index)) return false;
  }
  f.Patch(t.moviSizePos, uint32_t(f.Position() - t.moviSizePos - 4));
  if (o.firstRiff) {
    // AVI 1.0 readers see the frames of this RIFF, which idx1 lists.
    f.Patch(t.totalFramesPos, uint32_t(t.videoEnabled ? t.videoChunks : t.audioChunks));
    WriteIdx1(t);
    t.index = {};
    o.firstRiff = false;
  }
  f.Patch(o.riffStart + 4, uint32_t(f.Position() - o.riffStart - 8));
  return !f.Failed();
}

bool CPesToAvi::StartAvix(AVI_TRACK& t) {
  OdmlTrack& o = *t.odml;
  static const uint8_t kAvix[24] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X',
                                    'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
  o.riffStart = t.file.Position();
  t.moviSizePos = o.riffStart + 16;
  o.moviBase = o.riffStart + 20;
  o.chunksInRiff = 0;
  ++o.riffs;
  return t.file.Append(kAvix, sizeof kAvix);
}

void CPesToAvi::WriteIdx1(AVI_TRACK& t) {
  cursor_ = 0;
  Stager s{staging_.get(), cursor_};
  s.Fourcc("idx1");
  s.U32(uint32_t(16 * t.index.size()));
  static const char* const kIds[2][2] = {{"00dc", "00dc"}, {"00wb", "01wb"}};
  for (const AviIndexRecord& e : t.index) {
    s.Fourcc(kIds[e.isAudio][t.videoEnabled ? 1 : 0]);
    s.U32(e.isKey ? kAviIndexKeyFrame : 0);
    s.U32(e.offset);
    s.U32(e.size);
  }
  t.file.Append(staging_.get(), cursor_);
  cursor_ = 0;
}

// The stream lengths and the measured video rate.
void CPesToAvi::PatchLengths(AVI_TRACK& t) {
  AviOutput& f = t.file;
  if (t.audioEnabled) {
    // The stream's length in samples: one byte each.
    f.Patch(t.audioLengthPos, uint32_t(uint64_t(t.audioChunks) * uint32_t(t.audioChunkSize)));
  }
  if (t.videoEnabled) {
    // The rate measured over the recording, at most the nominal rate. Below one frame per
    // second the rate is kept exact as chunks per duration through dwScale; with no frame at
    // all the nominal rate stays.
    const int64_t duration = duration_ > 0 ? duration_ : 1;
    const int64_t nominal = NominalRate(t);
    const int64_t chunks = t.videoChunks;
    int64_t rate = chunks / duration;
    int64_t scale = 1;
    if (chunks == 0) {
      rate = nominal;
    } else if (rate > nominal) {
      rate = nominal;
    } else if (rate == 0) {
      rate = chunks;
      scale = duration;
    }
    f.Patch(t.videoScalePos, uint32_t(scale));
    f.Patch(t.videoRatePos, uint32_t(rate));
    f.Patch(t.videoLengthPos, uint32_t(chunks));
  }
}

int32_t CPesToAvi::FinishTrack(AVI_TRACK& t) {
  AviOutput& f = t.file;
  if (t.firstChunk) StartMovi(t);  // no chunk came: the movi list is still written, empty
  if (t.odml) {
    OdmlTrack& o = *t.odml;
    EndRiff(t);
    for (const auto& [index, pos] :
         {std::pair{&o.video, o.videoIndexPos}, {&o.audio, o.audioIndexPos}}) {
      if (!*index) continue;
      const size_t size = (*index)->StageSuper(staging_.get());
      f.PatchBytes(pos, staging_.get(), size);
    }
    f.Patch(o.dmlhFramesPos, uint32_t(t.videoEnabled ? t.videoChunks : t.audioChunks));
  } else {
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    f.Append(kZeros, size_t(4 - f.Position() % 4));  // 1 to 4, part of the movi list
    const int64_t moviEnd = f.Position();
    f.Patch(t.totalFramesPos, uint32_t(t.videoEnabled ? t.videoChunks : t.audioChunks));
    f.Patch(t.moviSizePos, uint32_t(moviEnd - t.moviSizePos - 4));
    WriteIdx1(t);
    f.Patch(4, uint32_t(f.Position() - 8));
  }
  PatchLengths(t);

  t.index = {};
  t.odml.reset();
  int error = 0;
  const bool failedBefore = f.Failed();
  if (f.Commit(&error)) return kTrackOk;
  if (failedBefore || error == 0) return kTrackWriteError;
  createErrno_ = error;
  return kTrackCreateError;
}

int32_t CPesToAvi::Finish(std::span<AVI_TRACK, kTrackCount> tracks) {
  if (!staging_) return kTrackOk;
  int32_t result = kTrackOk;
  for (AVI_TRACK& t : tracks) {
    if (!t.file.IsOpen()) continue;
    const int32_t r = FinishTrack(t);
    if (result == kTrackOk) result = r;
  }
  staging_.reset();
  return result;
}

}  // namespace vsp::converter
