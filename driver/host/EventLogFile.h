// The driver's event log as a readable file: one line per entry with its time, code, severity
// and the message text with its insertion strings filled in.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "driver/platform/io.h"
#include "platform/files/Directory.h"

namespace vsplink::host {

// The text of an entry: the message of its code with %1 = the object's name and %2, %3 = the
// entry's strings, without the trailing line break.
std::string RenderEventText(const ErrorLogRecord& record);
// "error", "warning", "information" or "success" from the code's severity bits.
const char* SeverityName(NTSTATUS code);

// The file `name` in the log folder, opened for each line relative to the folder and never
// through a symbolic link; readable by its owner and group only. Without a folder (it could not
// be used) or when the file cannot be written the lines go to stderr.
class EventLogFile {
 public:
  EventLogFile(std::shared_ptr<const vsp::files::Directory> folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  // Appends one line; failures to write are reported on stderr once and otherwise ignored.
  void Append(const ErrorLogRecord& record);

  static constexpr mode_t kMode = 0640;

 private:
  std::shared_ptr<const vsp::files::Directory> folder_;
  std::string name_;
  std::mutex mutex_;
  bool reportedFailure_ = false;
};

}  // namespace vsplink::host
