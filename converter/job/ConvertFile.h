// Conversion of one recording into an AVI file next to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/avi/PesToAvi.h"
#include "converter/job/MessageSink.h"

namespace vsp::converter {

// The conversion modes of the converter window's radio buttons.
enum class ConvertMode {
  VideoAudio,  // each file gets the streams that it has
  VideoOnly,   // only the video stream; files without video are refused
  AudioOnly,   // only the audio stream; files without audio are refused
};
int32_t VideoModeOf(ConvertMode mode);
int32_t AudioModeOf(ConvertMode mode);

// The system's texts.
inline constexpr const char* kTextOpenFailed = "Couldn't open the file!";
inline constexpr const char* kTextNoVideo = "No video data. Couldn't convert the file!";
inline constexpr const char* kTextNoAudio = "No audio data. Couldn't convert the file!";
inline constexpr const char* kTextNoStreams = "No video or audio data. Couldn't convert the file!";
inline constexpr const char* kTextCreateError = "error: file create error %s";
inline constexpr const char* kTextWriteError = "error: file write error %s";
inline constexpr const char* kTextReadError = "error: file read error %s";
inline constexpr const char* kTextSameFile = "error: the AVI file would replace the recording %s";
// Truncation, by the limit the AVI file reached. Past the AVI 1.0 limits the file is OpenDML;
// an AVI 1.0 file reaches them only when its recording grew during the conversion.
inline constexpr const char* kTextTruncatedAvi1 =
    "The AVI file reached the AVI 1.0 limit (864,000 chunks or 2 GiB): the recording grew while "
    "it was converted. The rest of the recording was not converted!";
inline constexpr const char* kTextTruncatedLength =
    "The AVI file reached the longest stream the AVI format holds (4,294,967,295 frames or "
    "audio samples). The rest of the recording was not converted!";
inline constexpr const char* kTextTruncatedIndex =
    "The AVI file's index is full. The rest of the recording was not converted!";
const char* TruncatedText(AviLimit limit);
inline constexpr const char* kTextDamaged = "%u damaged packet(s) were skipped.";

enum class ConvertStatus {
  Converted,     // the AVI file holds the whole recording
  Truncated,     // the AVI file is valid but holds only the start of the recording
  NoVideo,       // refused: Video Only mode, no video
  NoAudio,       // refused: Audio Only mode, no audio
  NoStreams,     // refused: neither video nor audio
  OpenFailed,    // the recording cannot be opened or is not a regular file
  ReadFailed,    // reading the recording failed
  CreateFailed,  // the AVI file cannot be created (or would replace the recording)
  WriteFailed,   // writing the AVI file failed
};

struct ConvertReport {
  ConvertStatus status = ConvertStatus::OpenFailed;
  std::filesystem::path output;  // the AVI file, when one was written
  uint64_t recordingSize = 0;
  uint32_t videoChunks = 0;
  uint32_t audioChunks = 0;
  uint32_t damagedPackets = 0;  // skipped: malformed, over-long, or cut short by the end
};

// The AVI name of a recording: its path with the extension of its file name replaced by
// ".avi" (a dot in a folder name does not count).
std::filesystem::path OutputPathOf(const std::filesystem::path& recording);

// Converts one recording with the modes of `conv` and writes `output` (empty: "<name>.avi" next
// to the recording), replacing a file of that name once the new one is complete. Reads the
// recording three times: what it holds, the first video packet, then every packet into the writer.
// Returns 1 when an AVI file was written (Converted or Truncated), 0 otherwise; every refusal and
// failure is shown through `sink`, and `report` (optional) tells what happened.
int32_t ConvertFile(CPesToAvi& conv, const std::filesystem::path& recording, MessageSink& sink,
                    ConvertReport* report = nullptr, const std::filesystem::path& output = {});

// The recordings named by command-line paths: a file as it is; a folder gives the ".pes" files
// directly in it (not in its sub-folders; the extension in any case), sorted by name. A path
// named twice is kept once. Any other path is kept as it is (ConvertFile reports one that cannot
// be opened). A folder without recordings gives an entry with `error` set.
struct RecordingEntry {
  std::filesystem::path path;
  std::string error;  // why nothing can be converted for this path
};
std::vector<RecordingEntry> CollectRecordings(const std::vector<std::filesystem::path>& paths);

}  // namespace vsp::converter
