#include "converter/job/ConvertFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "converter/pes/NextPacket.h"
#include "converter/pes/PesPacket.h"

namespace vsp::converter {

namespace fs = std::filesystem;

int32_t VideoModeOf(ConvertMode mode) {
  return mode == ConvertMode::AudioOnly ? 0 : 1;
}
int32_t AudioModeOf(ConvertMode mode) {
  return mode == ConvertMode::VideoOnly ? 0 : 1;
}

const char* TruncatedText(AviLimit limit) {
  switch (limit) {
    case AviLimit::StreamLength:
      return kTextTruncatedLength;
    case AviLimit::Index:
      return kTextTruncatedIndex;
    default:
      return kTextTruncatedAvi1;
  }
}

fs::path OutputPathOf(const fs::path& recording) {
  fs::path out = recording;
  out.replace_extension(".avi");
  return out;
}

namespace {

std::string Format(const char* pattern, const std::string& value) {
  std::string text = pattern;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What the first pass found in the recording.
struct Contents {
  bool hasVideo = false;
  bool hasAudio = false;
  int32_t codec = kCodecMotionJpeg;  // of the last usable video packet
  int64_t audioChunkSize = 0;        // of the last usable audio packet
  AviPlan videoPlan;
  uint64_t audioPackets = 0;
};

// One file's conversion, in passes; its members are the per-file state. Each pass returns false
// after it has shown why the file is not converted and set the report's status.
class Conversion {
 public:
  Conversion(CPesToAvi& conv, const fs::path& recording, MessageSink& sink, ConvertReport& report,
             const fs::path& output)
      : conv_(conv),
        recording_(recording),
        output_(output.empty() ? OutputPathOf(recording) : output),
        sink_(sink),
        report_(report) {}

  int32_t Run();

 private:
  bool Open();
  bool Survey();
  bool ChooseStreams();
  void PlanTrack();
  bool CheckOutput() const;
  bool FindFirstFrame();
  bool BeginWriting();
  void WritePackets();
  bool Writable();
  bool Finish();
  void Conclude();

  // A usable video packet holds the private header and a payload; an audio packet at least one
  // sample. Other audio and video packets are damaged and skipped in every pass.
  bool UsableVideo() const {
    return HasVideoHeader(length_) && CutVideoPayload(buffer_.data(), length_).size > 0;
  }
  bool UsableAudio() const { return AudioChunkSize(buffer_.data(), length_) > 0; }
  bool Next() { return NextPacket(file_.get(), buffer_, length_) == 1; }
  // Ends a pass that read up to the end: false when reading failed or the file cannot be
  // rewound for the next pass.
  bool Rewound() {
    if (!std::ferror(file_.get()) && fseeko(file_.get(), 0, SEEK_SET) == 0) return true;
    return ReadFailed(errno);
  }
  AVI_TRACK& Track() { return (*tracks_)[0]; }
  void Say(Severity severity, const char* caption, std::string text,
           std::string detail = {}) const {
    sink_.Show({severity, caption, std::move(text), std::move(detail), recording_});
  }
  bool Fail(ConvertStatus status) const {
    report_.status = status;
    return false;
  }
  bool ReadFailed(int error) const {
    Say(Severity::Error, "Error", Format(kTextReadError, recording_.string()),
        std::strerror(error));
    return Fail(ConvertStatus::ReadFailed);
  }
  bool CreateFailed() const {
    Say(Severity::Error, "Error", Format(kTextCreateError, output_.string()),
        std::strerror(conv_.CreateErrno()));
    return Fail(ConvertStatus::CreateFailed);
  }
  bool WriteFailed() const {
    Say(Severity::Error, "Error", Format(kTextWriteError, output_.string()));
    return Fail(ConvertStatus::WriteFailed);
  }
  void ReportProgress(uint64_t done) {
    if (done >= nextProgress_ || done == total_) {
      sink_.Progress(std::min(done, total_), total_);
      nextProgress_ = done + kProgressStep;
    }
  }
  // The progress of the two full passes: each counts for half of the file's bytes.
  void CountRead() {
    done_ += length_;
    ReportProgress(done_ / 2);
  }

  static constexpr uint64_t kProgressStep = 4 << 20;

  CPesToAvi& conv_;
  const fs::path& recording_;
  const fs::path output_;
  MessageSink& sink_;
  ConvertReport& report_;
  File file_;
  PacketBuffer buffer_;
  size_t length_ = 0;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t nextProgress_ = 0;

  Contents contents_;
  bool video_ = false;  // the streams written
  bool audio_ = false;
  std::unique_ptr<TrackTable> tracks_;
  uint32_t firstTimestamp_ = 0;
  uint32_t lastTimestamp_ = 0;
  bool haveFirst_ = false;
  uint32_t refused_ = 0;
  bool full_ = false;
  bool writeFailed_ = false;
  bool readFailed_ = false;
  int readErrno_ = 0;
};

int32_t Conversion::Run() {
  report_ = {};
  if (!Open() || !Survey() || !ChooseStreams()) return 0;
  PlanTrack();
  if (!CheckOutput() || !FindFirstFrame() || !BeginWriting()) return 0;
  WritePackets();
  if (!Finish()) return 0;
  Conclude();
  return 1;
}

// The recording must be a regular file: the passes rewind it and the scanner seeks back over
// the start code that ends an unbounded packet.
// Checked before opening too: opening a FIFO would wait for a writer.
bool Conversion::Open() {
  struct stat st {};
  int error = 0;
  if (stat(recording_.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    file_.reset(std::fopen(recording_.c_str(), "rb"));
    if (!file_ || fstat(fileno(file_.get()), &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = EINVAL;
    }
  }
  if (error != 0) {
    Say(Severity::Error, "info", kTextOpenFailed, std::strerror(error));
    return Fail(ConvertStatus::OpenFailed);
  }
  total_ = uint64_t(st.st_size);
  report_.recordingSize = total_;
  return true;
}

// First pass: which streams the recording has; the last video packet decides the codec, the
// last audio packet the audio chunk size.
// It also counts the chunks the AVI file will hold, so the writer knows before it begins
// whether they fit an AVI 1.0 file.
bool Conversion::Survey() {
  Contents& c = contents_;
  while (Next()) {
    CountRead();
    const PacketKind kind = KindOf(buffer_.data(), length_);
    if (IsVideo(kind) && UsableVideo()) {
      c.hasVideo = true;
      c.codec = kind == PacketKind::MotionJpeg ? kCodecMotionJpeg : kCodecMpeg4;
      c.videoPlan.Add(CutVideoPayload(buffer_.data(), length_).size);
    } else if (kind == PacketKind::Audio && UsableAudio()) {
      c.hasAudio = true;
      c.audioChunkSize = AudioChunkSize(buffer_.data(), length_);
      ++c.audioPackets;
    }
  }
  return Rewound();
}

// The streams to write: those of the modes that the recording has. A mode for one stream
// refuses a recording without it.
bool Conversion::ChooseStreams() {
  const bool videoMode = conv_.VideoMode() != 0;
  const bool audioMode = conv_.AudioMode() != 0;
  if (videoMode && !audioMode && !contents_.hasVideo) {
    Say(Severity::Warning, "Warning", kTextNoVideo);
    return Fail(ConvertStatus::NoVideo);
  }
  if (audioMode && !videoMode && !contents_.hasAudio) {
    Say(Severity::Warning, "Warning", kTextNoAudio);
    return Fail(ConvertStatus::NoAudio);
  }
  video_ = videoMode && contents_.hasVideo;
  audio_ = audioMode && contents_.hasAudio;
  if (!video_ && !audio_) {
    // Nothing to write: a file without streams is refused like the modes above, not passed as
    // converted.
    Say(Severity::Warning, "Warning", kTextNoStreams);
    return Fail(ConvertStatus::NoStreams);
  }
  return true;
}

void Conversion::PlanTrack() {
  tracks_ = std::make_unique<TrackTable>();
  AVI_TRACK& track = Track();
  track.codec = contents_.codec;
  track.videoEnabled = video_;
  track.width = 720;
  track.height = 480;
  track.frameRate = 30;
  track.audioFormat = kAudioFormatMulaw;
  track.audioEnabled = audio_;
  track.sampleRate = kAudioSampleRate;
  track.audioChunkSize = int32_t(contents_.audioChunkSize);
  if (video_) track.plan = contents_.videoPlan;
  if (audio_) track.plan.Add(uint64_t(contents_.audioChunkSize), contents_.audioPackets);
}

bool Conversion::CheckOutput() const {
  std::error_code ec;
  if (output_ == recording_ || fs::equivalent(output_, recording_, ec)) {
    Say(Severity::Error, "Error", Format(kTextSameFile, recording_.string()));
    return Fail(ConvertStatus::CreateFailed);
  }
  return true;
}

// Second pass: the first video packet gives the first timestamp and the picture size.
bool Conversion::FindFirstFrame() {
  AVI_TRACK& track = Track();
  while (Next()) {
    if (IsVideo(KindOf(buffer_.data(), length_)) && UsableVideo()) {
      firstTimestamp_ = VideoTimestamp(buffer_.data());
      const PictureSize size =
          LookupPictureSize(PictureCode(buffer_.data()), {track.width, track.height});
      track.width = size.width;
      track.height = size.height;
      haveFirst_ = true;
      break;
    }
  }
  return Rewound();
}

bool Conversion::BeginWriting() {
  const int32_t result = conv_.Begin(*tracks_, output_.string());
  if (result == kTrackOk) return true;
  return result == kTrackCreateError ? CreateFailed() : WriteFailed();
}

// Third pass: every packet into the writer, until the end of the recording, a full AVI file, or
// a failed write.
void Conversion::WritePackets() {
  buffer_.ClearCounters();
  lastTimestamp_ = firstTimestamp_;
  while (Next()) {
    CountRead();
    if (!Writable()) continue;
    const int32_t result = conv_.AddPacket(Track(), buffer_.data(), length_);
    if (result == kTrackFull) {
      full_ = true;
      break;
    }
    if (result == kTrackWriteError) {
      writeFailed_ = true;
      break;
    }
    if (result != kTrackOk) ++refused_;
  }
  readFailed_ = std::ferror(file_.get()) != 0;
  readErrno_ = errno;
}

// Whether the packet just read goes to the writer: a usable packet of a stream being written.
// Counts the damaged packets of those streams and keeps the last video timestamp.
bool Conversion::Writable() {
  const PacketKind kind = KindOf(buffer_.data(), length_);
  if (IsVideo(kind)) {
    if (!video_) return false;
    if (!UsableVideo()) {
      ++refused_;
      return false;
    }
    lastTimestamp_ = VideoTimestamp(buffer_.data());
    return true;
  }
  if (kind != PacketKind::Audio || !audio_) return false;
  if (!UsableAudio()) {
    ++refused_;
    return false;
  }
  return true;
}

// Completes the AVI file and renames it to its name, or drops it after a failed pass.
bool Conversion::Finish() {
  // Whole seconds between the first and the last frame; 1 when they are equal, or when the
  // clock went backwards during the recording.
  const int64_t duration = int64_t(lastTimestamp_) - int64_t(firstTimestamp_);
  conv_.SetDuration(haveFirst_ && duration > 0 ? duration : 1);
  report_.videoChunks = uint32_t(Track().videoChunks);
  report_.audioChunks = uint32_t(Track().audioChunks);

  if (readFailed_ || writeFailed_) {
    // Finish releases the writer's state; the unfinished file is dropped either way.
    Track().file.Discard();
    conv_.Finish(*tracks_);
    return readFailed_ ? ReadFailed(readErrno_) : WriteFailed();
  }
  const int32_t result = conv_.Finish(*tracks_);
  if (result == kTrackCreateError) return CreateFailed();
  if (result != kTrackOk) return WriteFailed();
  return true;
}

// The written file's report and its warnings: damaged packets, and a file the writer's limits
// cut short.
void Conversion::Conclude() {
  ReportProgress(total_);
  report_.output = output_;
  report_.damagedPackets = refused_ + buffer_.oversized + buffer_.cutShort;
  report_.status = full_ ? ConvertStatus::Truncated : ConvertStatus::Converted;
  if (report_.damagedPackets > 0) {
    char text[128];
    std::snprintf(text, sizeof text, kTextDamaged, report_.damagedPackets);
    Say(Severity::Warning, "Warning", text);
  }
  if (full_) Say(Severity::Warning, "Warning", TruncatedText(conv_.LimitReached()));
}

}  // namespace

int32_t ConvertFile(CPesToAvi& conv, const fs::path& recording, MessageSink& sink,
                    ConvertReport* report, const fs::path& output) {
  ConvertReport local;
  Conversion conversion(conv, recording, sink, report ? *report : local, output);
  return conversion.Run();
}

std::vector<RecordingEntry> CollectRecordings(const std::vector<fs::path>& paths) {
  std::vector<RecordingEntry> entries;
  std::set<fs::path> seen;
  auto add = [&](const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    if (ec) key = path;
    if (seen.insert(key).second) entries.push_back({path, {}});
  };
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      add(path);
      continue;
    }
    std::vector<fs::path> found;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      std::error_code typeError;
      if (ext == ".pes" && it->is_regular_file(typeError)) found.push_back(it->path());
    }
    if (ec) {
      entries.push_back({path, std::string("cannot read the folder: ") + ec.message()});
      continue;
    }
    if (found.empty()) {
      entries.push_back({path, "no .pes recordings in the folder"});
      continue;
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& f : found) add(f);
  }
  return entries;
}

}  // namespace vsp::converter
