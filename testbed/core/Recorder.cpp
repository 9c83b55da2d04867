/*
 * Runs a recording as a chain of files, with the open writer itself serving as the "active" state.
 * Start opens the first file, AddVideo and AddAudio build packets and pass them to Add, and Add
 * changes files at a limit before it writes. A failure while changing files or writing leaves the
 * writer closed, so later packets are ignored until the next Start. Statuses go out after the
 * writer has reached its new state, so a callback sees the matching active().
 */
#include "testbed/core/Recorder.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace vsp::testbed {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
// Names tried for files begun within the same second: "<name>.pes", "<name>_2.pes", ...
constexpr int kMaxNameTries = 100;

std::string FileStem(const std::string& prefix, uint32_t seconds) {
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return prefix + "_" + stamp;
}

}  // namespace

Recorder::~Recorder() {
  // A recording still running when its owner goes away is closed, without reports to the owner.
  callbacks_ = {};
  // With the callbacks emptied, CloseFile still removes a file without packets but hands none
  // over.
  if (active()) CloseFile();
}

int32_t Recorder::Start(const RecordSettings& settings, uint32_t nowSeconds) {
  if (active()) return 1;
  std::error_code ec;
  if (settings.folder.empty() || !fs::is_directory(settings.folder, ec)) {
    Report(kRecordPathInvalid);
    return kRecordPathInvalid;
  }
  // The results of the previous recording stay readable until this point; a refused Start above
  // leaves them alone.
  settings_ = settings;
  files_.clear();
  sequence_ = 0;
  wroteAny_ = false;
  refused_ = 0;
  if (!OpenFile(nowSeconds)) {
    Report(kRecordCreateFailed);
    return kRecordCreateFailed;
  }
  Report(kRecordStart);
  return 0;
}

int32_t Recorder::Stop() {
  if (!active()) return 1;
  if (!CloseFile()) {
    Report(kRecordWriteFailed);
    return kRecordWriteFailed;
  }
  Report(kRecordStop);
  return 0;
}

bool Recorder::OpenFile(uint32_t seconds) {
  const std::string stem = FileStem(settings_.namePrefix, seconds);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const fs::path path =
        settings_.folder / (n == 1 ? stem + ".pes" : stem + "_" + std::to_string(n) + ".pes");
    if (writer_.Create(path)) {
      current_ = path;
      fileStart_ = seconds;
      filePackets_ = 0;
      return true;
    }
    // Only a taken name leads to the next number; other errors end the search at once.
    if (writer_.error() != EEXIST) return false;
  }
  return false;
}

bool Recorder::CloseFile() {
  const bool complete = writer_.Close();
  if (filePackets_ == 0) {
    // Nothing was recorded into it: leave no empty file behind.
    std::error_code ec;
    fs::remove(current_, ec);
    return complete;
  }
  files_.push_back(current_);
  // A file whose close failed is still listed in files_, but is not handed over as finished.
  if (complete && callbacks_.fileDone) callbacks_.fileDone(current_, settings_.fileType);
  return complete;
}

void Recorder::AddVideo(std::span<const uint8_t> jpeg, PacketTime time, uint8_t pictureCode) {
  if (!active()) return;
  const Bytes packet = BuildVideoPacket(jpeg, time, pictureCode, sequence_);
  if (packet.empty()) {
    ++refused_;
    return;
  }
  // Only accepted pictures take a number, so a refused one leaves no gap. The count runs on across
  // file changes.
  ++sequence_;
  Add(packet, time.seconds);
}

void Recorder::AddAudio(std::span<const uint8_t> samples, PacketTime time) {
  if (!active()) return;
  const Bytes packet = BuildAudioPacket(samples, time);
  if (packet.empty()) {
    ++refused_;
    return;
  }
  Add(packet, time.seconds);
}

void Recorder::Add(const Bytes& packet, uint32_t seconds) {
  if (filePackets_ > 0) {
    // Signed 64-bit arithmetic keeps a packet older than the file's start from looking like a huge
    // age. With a start of 1000 and a limit of 60, second 1059 still fits and 1060 begins a new
    // file.
    const bool timeUp = settings_.fileTimeSeconds > 0 &&
                        int64_t(seconds) - int64_t(fileStart_) >= settings_.fileTimeSeconds;
    // A file may reach the limit exactly: at 1 MiB, 1000000 bytes plus a packet of 48576 still
    // fit. A fresh file skips both checks, so each file takes at least one packet before it is
    // changed.
    const bool full = settings_.fileLengthMB > 0 &&
                      writer_.size() + packet.size() > uint64_t(settings_.fileLengthMB) * kMiB;
    if (timeUp || full) {
      if (!CloseFile()) {
        Report(kRecordWriteFailed);
        return;
      }
      if (!OpenFile(seconds)) {
        Report(kRecordCreateFailed);
        return;
      }
      Report(kRecordNewFile);
    }
  }
  // The time limit counts from the first packet's own time, not from the clock value that named
  // the file.
  if (filePackets_ == 0) fileStart_ = seconds;
  if (!writer_.Write(packet)) {
    // Keep what reached the file; the recording ends here.
    writer_.Close();
    std::error_code ec;
    // size() includes part of a packet, so even an incomplete first packet keeps the file.
    // fileDone is not called for it.
    if (writer_.size() > 0) {
      files_.push_back(current_);
    } else {
      fs::remove(current_, ec);
    }
    Report(kRecordWriteFailed);
    return;
  }
  ++filePackets_;
  // Reported once per recording, not once per file.
  if (!wroteAny_) {
    wroteAny_ = true;
    Report(kRecordRecording);
  }
}

}  // namespace vsp::testbed
