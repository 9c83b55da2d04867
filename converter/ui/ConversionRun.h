// A conversion run: the worker's walk over the selected rows of the file list, and what the
// window makes of each file's outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "converter/avi/PesToAvi.h"
#include "converter/job/ConvertFile.h"
#include "converter/job/MessageSink.h"

namespace vsp::converter {

// The result texts of the "Convert Results" column.
inline constexpr const char* kResultOk = "  OK  ";
inline constexpr const char* kResultTruncated = "  Truncated  ";
inline constexpr const char* kResultFailed = "  Failed  ";

// The text a row gets for a file's outcome; nullopt for a refused file, whose row keeps the
// text it had.
std::optional<std::string> ResultTextOf(ConvertStatus status);

struct RunRow {
  int index = -1;              // row of the file list when it was read
  std::filesystem::path path;  // the recording named in column 0
};

// What the worker asks of the window. Called on the worker thread; each may wait for the
// window's thread.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // The first selected row below row `after` (-1: from the top), asked anew each time so that
  // the selection at that moment counts. nullopt when there is none, or the window is going.
  virtual std::optional<RunRow> NextSelectedRow(int after) = 0;
  // The progress window's cancel flag (or the window closing), read once before each file.
  virtual bool StopRequested() = 0;
  virtual void BeforeFile(const RunRow& row) { (void)row; }
  // Sets the row's result text and advances the progress window by one step.
  virtual void FileDone(const RunRow& row, const ConvertReport& report) = 0;
};

// The worker's procedure: converts the selected rows one after another with `conv` until
// there is no further selected row or a stop is requested before a file. Returns the number
// of files for which an AVI file was written.
int RunConversions(CPesToAvi& conv, RunHost& host, MessageSink& sink);

// The AVI file to open after a double click. It opens once the run has written it; when the
// run ends without having come to that row after the double click (it was passed already, or
// a run was under way) the AVI file there is opened, if any. The writer puts a file in place
// only when it is complete, so what is opened is never a file still being written. Nothing is
// opened after a cancelled run or for a row whose conversion failed or was refused.
class PendingOpen {
 public:
  void Arm(const std::filesystem::path& recording);
  void Drop() { recording_.reset(); }
  bool Armed() const { return recording_.has_value(); }
  // A file of the run is done: the AVI file to open now, if any.
  std::optional<std::filesystem::path> FileDone(const std::filesystem::path& recording,
                                                const ConvertReport& report);
  // The run has ended: the AVI file to open now, if any (only when it exists).
  std::optional<std::filesystem::path> RunEnded(bool cancelled);

 private:
  std::optional<std::filesystem::path> recording_;
};

}  // namespace vsp::converter
