// The driver's event log as a readable file: one line per entry with its time, code, severity
// and the message text with its insertion strings filled in.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "driver/platform/io.h"

namespace vsplink::host {

// The text of an entry: the message of its code with %1 = the object's name and %2, %3 = the
// entry's strings, without the trailing line break.
std::string RenderEventText(const ErrorLogRecord& record);
// "error", "warning", "information" or "success" from the code's severity bits.
const char* SeverityName(NTSTATUS code);

class EventLogFile {
 public:
  explicit EventLogFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Appends one line; failures to write are reported on stderr once and otherwise ignored.
  void Append(const ErrorLogRecord& record);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  bool reportedFailure_ = false;
};

}  // namespace vsplink::host
