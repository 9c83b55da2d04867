// One recording of a control: the ".pes" files it writes into the chosen folder, started anew
// when a file reaches its time or size limit, and the RecordStatus values it reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "testbed/core/ControlMembers.h"
#include "testbed/core/PesWriter.h"

namespace vsp::testbed {

struct RecordSettings {
  std::filesystem::path folder;     // must be an existing folder
  int32_t fileTimeSeconds = 0;      // a file is closed after this many seconds; 0 or less: no limit
  int32_t fileLengthMB = 0;         // ... or before it would exceed this many MiB; 0 or less: none
  int16_t fileType = kFileTypePes;  // handed back with each finished file
  std::string namePrefix = "CH1";   // files are named "<prefix>_<yyyymmdd>_<hhmmss>.pes"
};

class Recorder {
 public:
  struct Callbacks {
    // A RecordStatus value: 3 started, 1 first packet written, 2 a new file was begun, 4 stopped,
    // 5 folder invalid, 6 a file could not be created, 7 a write failed (the recording stops).
    std::function<void(int32_t status)> status;
    // A file of the recording was closed whole with at least one packet in it.
    std::function<void(const std::filesystem::path& file, int16_t fileType)> fileDone;
  };

  explicit Recorder(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts recording into a first file named after `nowSeconds` (local time). Returns 0 when
  // recording, 1 when a recording is already running, else the failure status (5 or 6), which
  // was also reported.
  int32_t Start(const RecordSettings& settings, uint32_t nowSeconds);
  // Closes the current file and reports 4. A file that received no packet is removed. Returns 0,
  // 1 when nothing was recording, 7 when the file could not be completed.
  int32_t Stop();

  // Appends a packet to the current file, first beginning a new file when the current one has
  // reached its limits. Nothing happens while not recording.
  void AddVideo(std::span<const uint8_t> jpeg, PacketTime time, uint8_t pictureCode);
  void AddAudio(std::span<const uint8_t> samples, PacketTime time);

  bool active() const { return writer_.IsOpen(); }
  // Every file written by the current or last recording, in order.
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Packets the last AddVideo/AddAudio calls could not record (an empty or over-long payload).
  uint32_t refusedPackets() const { return refused_; }

 private:
  bool OpenFile(uint32_t seconds);
  bool CloseFile();
  void Add(const Bytes& packet, uint32_t seconds);
  void Report(int32_t status) {
    if (callbacks_.status) callbacks_.status(status);
  }

  Callbacks callbacks_;
  RecordSettings settings_;
  PesWriter writer_;
  std::filesystem::path current_;
  std::vector<std::filesystem::path> files_;
  uint32_t fileStart_ = 0;    // seconds of the current file's first moment
  uint32_t filePackets_ = 0;  // packets in the current file
  uint32_t sequence_ = 0;     // frames in the recording so far
  bool wroteAny_ = false;     // a packet of this recording reached a file
  uint32_t refused_ = 0;
};

}  // namespace vsp::testbed
