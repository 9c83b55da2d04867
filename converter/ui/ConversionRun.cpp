/*
 * Converts the selected rows one after another and decides which AVI file a double click leads to.
 * RunConversions asks the host for one row at a time and hands back a report for each file it
 * tried. PendingOpen holds at most one recording and forgets it on the first match or at the end
 * of the run.
 */
#include "converter/ui/ConversionRun.h"

#include <system_error>

namespace vsp::converter {

namespace fs = std::filesystem;

std::optional<std::string> ResultTextOf(ConvertStatus status) {
  switch (status) {
    case ConvertStatus::Converted:
      return kResultOk;
    case ConvertStatus::Truncated:
      return kResultTruncated;
    case ConvertStatus::NoVideo:
    case ConvertStatus::NoAudio:
    case ConvertStatus::NoStreams:
      return std::nullopt;
    case ConvertStatus::OpenFailed:
    case ConvertStatus::ReadFailed:
    case ConvertStatus::CreateFailed:
    case ConvertStatus::WriteFailed:
      break;
  }
  return kResultFailed;
}

int RunConversions(CPesToAvi& conv, RunHost& host, MessageSink& sink) {
  int written = 0;
  int after = -1;
  while (const std::optional<RunRow> row = host.NextSelectedRow(after)) {
    if (host.StopRequested()) break;
    host.BeforeFile(*row);
    ConvertReport report;
    if (ConvertFile(conv, row->path, sink, &report) == 1) ++written;
    host.FileDone(*row, report);
    // The next search starts below this row: after row 4 it looks from row 5.
    after = row->index;
  }
  return written;
}

void PendingOpen::Arm(const fs::path& recording) {
  recording_ = recording;
}

std::optional<fs::path> PendingOpen::FileDone(const fs::path& recording,
                                              const ConvertReport& report) {
  if (!recording_ || *recording_ != recording) return std::nullopt;
  // Disarmed even when there is no output, so RunEnded cannot open an older AVI file after a
  // failure.
  recording_.reset();
  if (report.output.empty()) return std::nullopt;
  return report.output;
}

std::optional<fs::path> PendingOpen::RunEnded(bool cancelled) {
  const std::optional<fs::path> recording = recording_;
  recording_.reset();
  if (!recording || cancelled) return std::nullopt;
  const fs::path avi = OutputPathOf(*recording);
  std::error_code ec;
  if (!fs::is_regular_file(avi, ec)) return std::nullopt;
  return avi;
}

}  // namespace vsp::converter
