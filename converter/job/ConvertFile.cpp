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

// One file's conversion; its members are the per-file state.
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
  // A usable video packet holds the private header and a payload; an audio packet at least one
  // sample. Other audio and video packets are damaged and skipped in every pass.
  bool UsableVideo() const {
    return HasVideoHeader(length_) && CutVideoPayload(buffer_.data(), length_).size > 0;
  }
  bool UsableAudio() const { return AudioChunkSize(buffer_.data(), length_) > 0; }
  bool Next() { return NextPacket(file_.get(), buffer_, length_) == 1; }
  bool Rewind() { return fseeko(file_.get(), 0, SEEK_SET) == 0; }
  void Say(Severity severity, const char* caption, std::string text, std::string detail = {}) {
    sink_.Show({severity, caption, std::move(text), std::move(detail), recording_});
  }
  int32_t Fail(ConvertStatus status) {
    report_.status = status;
    return 0;
  }
  void ReportProgress(uint64_t done) {
    if (done >= nextProgress_ || done == total_) {
      sink_.Progress(std::min(done, total_), total_);
      nextProgress_ = done + kProgressStep;
    }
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
  uint64_t nextProgress_ = 0;
};

int32_t Conversion::Run() {
  report_ = {};
  // The recording must be a regular file: the passes rewind it and the scanner seeks back over
  // the start code that ends an unbounded packet.
  // Checked before opening too: opening a FIFO would wait for a writer.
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
  // The progress of the two full passes: the first counts for half of the file's bytes.
  uint64_t done = 0;

  // First pass: which streams the recording has; the last video packet decides the codec, the
  // last audio packet the audio chunk size.
  // It also counts the chunks the AVI file will hold, so the writer knows before it begins
  // whether they fit an AVI 1.0 file.
  bool hasVideo = false, hasAudio = false;
  int32_t codec = kCodecMotionJpeg;
  int64_t audioChunkSize = 0;
  AviPlan videoPlan;
  uint64_t audioPackets = 0;
  while (Next()) {
    done += length_;
    ReportProgress(done / 2);
    const PacketKind kind = KindOf(buffer_.data(), length_);
    if (IsVideo(kind) && UsableVideo()) {
      hasVideo = true;
      codec = kind == PacketKind::MotionJpeg ? kCodecMotionJpeg : kCodecMpeg4;
      videoPlan.Add(CutVideoPayload(buffer_.data(), length_).size);
    } else if (kind == PacketKind::Audio && UsableAudio()) {
      hasAudio = true;
      audioChunkSize = AudioChunkSize(buffer_.data(), length_);
      ++audioPackets;
    }
  }
  if (std::ferror(file_.get()) || !Rewind()) {
    Say(Severity::Error, "Error", Format(kTextReadError, recording_.string()),
        std::strerror(errno));
    return Fail(ConvertStatus::ReadFailed);
  }

  const bool videoMode = conv_.VideoMode() != 0;
  const bool audioMode = conv_.AudioMode() != 0;
  if (videoMode && !audioMode && !hasVideo) {
    Say(Severity::Warning, "Warning", kTextNoVideo);
    return Fail(ConvertStatus::NoVideo);
  }
  if (audioMode && !videoMode && !hasAudio) {
    Say(Severity::Warning, "Warning", kTextNoAudio);
    return Fail(ConvertStatus::NoAudio);
  }
  const bool video = videoMode && hasVideo;
  const bool audio = audioMode && hasAudio;
  if (!video && !audio) {
    // Nothing to write: a file without streams is refused like the modes above, not passed as
    // converted.
    Say(Severity::Warning, "Warning", kTextNoStreams);
    return Fail(ConvertStatus::NoStreams);
  }

  auto tracks = std::make_unique<TrackTable>();
  AVI_TRACK& track = (*tracks)[0];
  track.codec = codec;
  track.videoEnabled = video;
  track.width = 720;
  track.height = 480;
  track.frameRate = 30;
  track.audioFormat = kAudioFormatMulaw;
  track.audioEnabled = audio;
  track.sampleRate = kAudioSampleRate;
  track.audioChunkSize = int32_t(audioChunkSize);
  if (video) track.plan = videoPlan;
  if (audio) track.plan.Add(uint64_t(audioChunkSize), audioPackets);

  const fs::path& output = output_;
  std::error_code ec;
  if (output == recording_ || fs::equivalent(output, recording_, ec)) {
    Say(Severity::Error, "Error", Format(kTextSameFile, recording_.string()));
    return Fail(ConvertStatus::CreateFailed);
  }

  // Second pass: the first video packet gives the first timestamp and the picture size.
  uint32_t firstTimestamp = 0;
  bool haveFirst = false;
  while (Next()) {
    if (IsVideo(KindOf(buffer_.data(), length_)) && UsableVideo()) {
      firstTimestamp = VideoTimestamp(buffer_.data());
      const PictureSize size =
          LookupPictureSize(PictureCode(buffer_.data()), {track.width, track.height});
      track.width = size.width;
      track.height = size.height;
      haveFirst = true;
      break;
    }
  }
  if (std::ferror(file_.get()) || !Rewind()) {
    Say(Severity::Error, "Error", Format(kTextReadError, recording_.string()),
        std::strerror(errno));
    return Fail(ConvertStatus::ReadFailed);
  }

  int32_t result = conv_.Begin(*tracks, output.string());
  if (result != kTrackOk) {
    if (result == kTrackCreateError) {
      Say(Severity::Error, "Error", Format(kTextCreateError, output.string()),
          std::strerror(conv_.CreateErrno()));
      return Fail(ConvertStatus::CreateFailed);
    }
    Say(Severity::Error, "Error", Format(kTextWriteError, output.string()));
    return Fail(ConvertStatus::WriteFailed);
  }

  // Third pass: every packet into the writer.
  buffer_.ClearCounters();
  uint32_t lastTimestamp = firstTimestamp;
  uint32_t refused = 0;
  bool full = false;
  bool writeFailed = false;
  while (Next()) {
    done += length_;
    ReportProgress(done / 2);
    const PacketKind kind = KindOf(buffer_.data(), length_);
    if (IsVideo(kind)) {
      if (!video) continue;
      if (!UsableVideo()) {
        ++refused;
        continue;
      }
      lastTimestamp = VideoTimestamp(buffer_.data());
    } else if (kind == PacketKind::Audio) {
      if (!audio) continue;
      if (!UsableAudio()) {
        ++refused;
        continue;
      }
    } else {
      continue;
    }
    result = conv_.AddPacket(track, buffer_.data(), length_);
    if (result == kTrackFull) {
      full = true;
      break;
    }
    if (result == kTrackWriteError) {
      writeFailed = true;
      break;
    }
    if (result != kTrackOk) ++refused;
  }
  const bool readFailed = std::ferror(file_.get()) != 0;
  const int readErrno = errno;

  // Whole seconds between the first and the last frame; 1 when they are equal, or when the
  // clock went backwards during the recording.
  const int64_t duration = int64_t(lastTimestamp) - int64_t(firstTimestamp);
  conv_.SetDuration(haveFirst && duration > 0 ? duration : 1);
  report_.videoChunks = uint32_t(track.videoChunks);
  report_.audioChunks = uint32_t(track.audioChunks);

  if (readFailed || writeFailed) {
    // Finish releases the writer's state; the unfinished file is dropped either way.
    track.file.Discard();
    conv_.Finish(*tracks);
    if (readFailed) {
      Say(Severity::Error, "Error", Format(kTextReadError, recording_.string()),
          std::strerror(readErrno));
      return Fail(ConvertStatus::ReadFailed);
    }
    Say(Severity::Error, "Error", Format(kTextWriteError, output.string()));
    return Fail(ConvertStatus::WriteFailed);
  }

  result = conv_.Finish(*tracks);
  if (result == kTrackCreateError) {
    Say(Severity::Error, "Error", Format(kTextCreateError, output.string()),
        std::strerror(conv_.CreateErrno()));
    return Fail(ConvertStatus::CreateFailed);
  }
  if (result != kTrackOk) {
    Say(Severity::Error, "Error", Format(kTextWriteError, output.string()));
    return Fail(ConvertStatus::WriteFailed);
  }
  ReportProgress(total_);

  report_.output = output;
  report_.damagedPackets = refused + buffer_.oversized + buffer_.cutShort;
  report_.status = full ? ConvertStatus::Truncated : ConvertStatus::Converted;
  if (report_.damagedPackets > 0) {
    char text[128];
    std::snprintf(text, sizeof text, kTextDamaged, report_.damagedPackets);
    Say(Severity::Warning, "Warning", text);
  }
  if (full) Say(Severity::Warning, "Warning", TruncatedText(conv_.LimitReached()));
  return 1;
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
