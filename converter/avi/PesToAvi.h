// The AVI writer: turns the packets of one recording into an AVI 1.0 file (RIFF "AVI " with an
// idx1 index) holding at most a video stream (Motion JPEG or MPEG-4 frames as recorded) and an
// audio stream (G.711 mu-law samples). Nothing is decoded; each payload becomes one chunk.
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
#include <span>
#include <string>
#include <vector>

#include "converter/avi/AviOutput.h"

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
  int64_t Duration() const { return duration_; }
  // Lowers the file size limit (tests reach it without writing 2 GiB).
  void SetFileSizeLimit(int64_t bytes) { fileSizeLimit_ = bytes; }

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
  void StageHeaders(AVI_TRACK& track);
  int32_t FinishTrack(AVI_TRACK& track);
  void ReleaseTracks(std::span<AVI_TRACK, kTrackCount> tracks);

  int32_t videoMode_;
  int32_t audioMode_;
  int64_t duration_ = 0;
  int64_t fileSizeLimit_ = kMaxAviFileSize;
  int createErrno_ = 0;

  // Staging buffer for the header lists and the index: large enough for the idx1 chunk of a full
  // track. Allocated at begin, freed at finish.
  std::unique_ptr<uint8_t[]> staging_;
  size_t cursor_ = 0;
};

}  // namespace vsp::converter
