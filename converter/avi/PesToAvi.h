// The AVI writer: turns the packets of one recording into an AVI file holding at most a video
// stream (Motion JPEG or MPEG-4 frames as recorded) and an audio stream (G.711 mu-law samples).
// Nothing is decoded; each payload becomes one chunk. A file that fits the AVI 1.0 limits is an
// AVI 1.0 file (RIFF "AVI " with an idx1 index); a longer one is an OpenDML (AVI 2.0) file:
//
//     RIFF "AVI "  hdrl: avih, a strl per stream with its "indx" super index, LIST "odml" with
//                  "dmlh" (the total frame count); movi: chunks and "ix##" standard indexes;
//                  idx1 for the chunks of this first RIFF (AVI 1.0 readers play them)
//     RIFF "AVIX"  movi: chunks and standard indexes     (repeated, each RIFF under 1 GiB)
//
// The AVI 1.0 layout:
//
// File layout with both streams (video only: no audio strl, hdrl 192, first chunk at 224; audio
// only: no video strl, hdrl 170, first chunk at 202):
//
//     0 "RIFF" size "AVI "
//    12 "LIST" 294 "hdrl"  "avih" 56 MainAVIHeader (dwTotalFrames at 48)
//    88   "LIST" 116 "strl"  "strh" 56 video header (dwRate 132, dwLength 140)  "strf" 40 BMIH
//   212   "LIST" 94 "strl"   "strh" 56 audio header (dwLength 264)  "strf" 18 WAVEFORMATEX
//   314 "LIST" size "movi"
//   326   chunks: id, size, payload, a zero pad byte after an odd-size payload
//         then 1 to 4 zero bytes that bring the end of the movi list to a multiple of 4
//       "idx1" 16 x n: id, flags (0x10 key frame), offset from the "movi" fourcc, size
//
// Headers are staged in memory and written in one write each; chunk payloads are written
// straight from the packet buffer; sizes and counts are patched at finish.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "converter/avi/AviOutput.h"
#include "converter/avi/OdmlIndex.h"

namespace vsp::converter {

inline constexpr int32_t kCodecMotionJpeg = 0x80;
inline constexpr int32_t kCodecMpeg4 = 0x84;
inline constexpr int32_t kAudioFormatMulaw = 0x90;

inline constexpr int kTrackCount = 16;
// Chunks per track; the index arrays are sized for it.
inline constexpr uint32_t kMaxChunks = 864000;
// Positions and sizes in an AVI 1.0 file are 32-bit and readers take them as signed: a file
// stays below 2 GiB, whole, with its index.
inline constexpr int64_t kMaxAviFileSize = 0x7FFFFFFF;
// Each RIFF of an OpenDML file stays under 1 GiB, as common readers expect.
inline constexpr int64_t kMaxRiffSize = 0x40000000 - 1;

// The limits the writer keeps; tests lower them to reach them with small files.
struct AviLimits {
  int64_t fileSize = kMaxAviFileSize;  // a whole AVI 1.0 file
  int64_t riffSize = kMaxRiffSize;     // one RIFF of an OpenDML file
  uint32_t stdIndexEntries = kStdIndexEntries;
  uint32_t superIndexEntries = kSuperIndexEntries;
  uint64_t streamLength = 0xFFFFFFFF;  // frames or samples of one stream (32-bit counts)
};

// Why a track refused a chunk with kTrackFull.
enum class AviLimit {
  None,
  Avi1,          // an AVI 1.0 file at 864,000 chunks or 2 GiB (its recording outgrew the plan)
  StreamLength,  // a stream at 2^32 - 1 frames or samples
  Index,         // every super index entry of a stream is in use
};

// What the converter means to store in a track, counted from the recording before begin: the
// writer keeps the AVI 1.0 layout when the whole file fits in it and writes OpenDML otherwise.
// A track without a plan is written as AVI 1.0.
struct AviPlan {
  uint64_t chunks = 0;
  uint64_t moviBytes = 0;  // chunk headers, payloads and pad bytes
  void Add(uint64_t payloadSize, uint64_t count = 1) {
    chunks += count;
    moviBytes += count * (8 + payloadSize + (payloadSize & 1));
  }
};

// TrackOp operations and results.
enum : int32_t { kTrackBegin = 1, kTrackAddPacket = 2, kTrackFinish = 3 };
enum : int32_t {
  kTrackOk = 0,
  kTrackBusy = 1,         // begin: a file is already in progress
  kTrackNotPacket = 2,    // add: no start code, not an audio or video packet, or nothing to store
  kTrackRefused = 3,      // add: the track takes no packet of this kind
  kTrackFull = 4,         // add: the track holds kMaxChunks chunks or its file is at its size limit
  kTrackBadOp = 5,        // unknown operation
  kTrackCreateError = 6,  // begin or finish: the output file cannot be created (errno kept)
  kTrackWriteError = 7,   // add or finish: writing the output file failed; it is removed
};

struct AviIndexRecord {
  uint32_t offset;  // position of the chunk header minus the position of the "movi" fourcc
  uint32_t size;    // payload size
  uint8_t isAudio;
  uint8_t isKey;
};

// The descriptor of one output file, filled by the converter and updated by the writer.
struct AVI_TRACK {
  int32_t codec = kCodecMotionJpeg;
  int32_t videoEnabled = 0;
  int32_t width = 720;
  int32_t height = 480;
  int32_t frameRate = 30;
  int32_t videoChunks = 0;
  int32_t audioFormat = kAudioFormatMulaw;
  int32_t audioEnabled = 0;
  int32_t sampleRate = 8000;
  int32_t audioChunkSize = 0;  // bytes of every audio payload
  int32_t audioChunks = 0;
  AviOutput file;
  int32_t firstChunk = 1;             // 1 until the movi list has been started
  std::vector<AviIndexRecord> index;  // one per chunk in file order; reserved at begin
  int64_t totalFramesPos = 0;         // dwTotalFrames of the main header
  int64_t moviSizePos = 0;            // size field of the movi list
  int64_t videoScalePos = 0;          // dwScale of the video stream header
  int64_t videoRatePos = 0;           // dwRate of the video stream header
  int64_t videoLengthPos = 0;         // dwLength of the video stream header
  int64_t audioLengthPos = 0;         // dwLength of the audio stream header
  AviPlan plan;
  std::unique_ptr<struct OdmlTrack> odml;  // set at begin when the file is OpenDML
};

// The state of an OpenDML file beyond the AVI 1.0 fields.
struct OdmlTrack {
  OdmlTrack(bool video, bool audio, const AviLimits& limits);
  std::optional<OdmlStreamIndex> video, audio;
  int64_t videoIndexPos = 0;  // the "indx" chunks in the stream header lists
  int64_t audioIndexPos = 0;
  int64_t dmlhFramesPos = 0;  // dwTotalFrames of "dmlh"
  int64_t riffStart = 0;      // the current RIFF
  int64_t moviBase = 0;       // its "movi" fourcc: the base of its index offsets
  bool firstRiff = true;      // still in RIFF "AVI ", whose chunks idx1 lists
  uint32_t riffs = 1;
  uint64_t chunksInRiff = 0;
};

using TrackTable = std::array<AVI_TRACK, kTrackCount>;

// The argument of TrackOp: the output name for begin, the packet for add.
struct TrackArg {
  const char* fileName = nullptr;
  const uint8_t* packet = nullptr;
  size_t length = 0;
};

// The conversion object: the writer, the modes chosen by the user, and the measured duration.
// Serves one file at a time for a whole run.
class CPesToAvi {
 public:
  CPesToAvi(int32_t videoMode, int32_t audioMode);
  ~CPesToAvi();
  CPesToAvi(const CPesToAvi&) = delete;
  CPesToAvi& operator=(const CPesToAvi&) = delete;

  int32_t VideoMode() const { return videoMode_; }
  int32_t AudioMode() const { return audioMode_; }
  // Length of the recording in seconds, from its video timestamps; sets the video rate.
  void SetDuration(int64_t seconds) { duration_ = seconds; }
  // Lowers the limits (tests reach them without writing gigabytes).
  void SetFileSizeLimit(int64_t bytes) { limits_.fileSize = bytes; }
  // Index sizes are kept between 1 and their defaults.
  void SetLimits(const AviLimits& limits);
  // The limit behind the last kTrackFull.
  AviLimit LimitReached() const { return limitReached_; }

  // The writer's single entry point. For kTrackBegin and kTrackFinish `tracks` is the table of
  // kTrackCount descriptors; for kTrackAddPacket it is the one track that takes the packet.
  int32_t TrackOp(int32_t op, AVI_TRACK* tracks, const TrackArg& arg);

  // Begin: creates the file of every enabled track (track 0 gets `fileName`, track i > 0 the
  // name with "-<i+1>" before its extension) and writes its headers.
  int32_t Begin(std::span<AVI_TRACK, kTrackCount> tracks, const std::string& fileName);
  // Add packet: stores the packet's payload as one chunk of `track`.
  int32_t AddPacket(AVI_TRACK& track, const uint8_t* packet, size_t length);
  // Finish: completes, indexes and renames into place every file begun. kTrackOk, or the first
  // failure (kTrackWriteError, kTrackCreateError with CreateErrno()).
  int32_t Finish(std::span<AVI_TRACK, kTrackCount> tracks);

  // errno of the last kTrackCreateError.
  int CreateErrno() const { return createErrno_; }

 private:
  void StageHeaders(AVI_TRACK& track, bool odml);
  bool FitsAvi1(const AVI_TRACK& track, size_t headerSize) const;
  int32_t Refuse(AviLimit limit) {
    limitReached_ = limit;
    return kTrackFull;
  }
  bool WriteChunk(AVI_TRACK& track, const char* id, const uint8_t* payload, size_t cut,
                  size_t size);
  int32_t AddOdml(AVI_TRACK& track, bool isAudio, const uint8_t* payload, size_t cut, size_t size,
                  bool key);
  bool StartMovi(AVI_TRACK& track);
  bool WritePendingIndex(AVI_TRACK& track, OdmlStreamIndex& index);
  bool EndRiff(AVI_TRACK& track);
  bool StartAvix(AVI_TRACK& track);
  void WriteIdx1(AVI_TRACK& track);
  void PatchLengths(AVI_TRACK& track);
  int32_t FinishTrack(AVI_TRACK& track);
  void ReleaseTracks(std::span<AVI_TRACK, kTrackCount> tracks);

  int32_t videoMode_;
  int32_t audioMode_;
  int64_t duration_ = 0;
  AviLimits limits_;
  AviLimit limitReached_ = AviLimit::None;
  int createErrno_ = 0;

  // Staging buffer for the header lists and the index: large enough for the idx1 chunk of a full
  // track. Allocated at begin, freed at finish.
  std::unique_ptr<uint8_t[]> staging_;
  size_t cursor_ = 0;
};

}  // namespace vsp::converter
