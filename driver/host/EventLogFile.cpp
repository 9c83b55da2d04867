/*
 * Turns an error record into one UTC-stamped text line and appends it to a file, falling back to
 * stderr. Append builds the line before taking the lock, with the help of SeverityName and
 * RenderEventText, then opens, writes and closes the file under it. The folder and name are kept
 * between calls, but no descriptor is.
 */
#include "driver/host/EventLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "driver/port/MessageTable.h"
#include "platform/registry/Hive.h"

namespace vsplink::host {

const char* SeverityName(NTSTATUS code) {
  // Without the unsigned cast the shift would carry the sign: 0x80000001 must give 2, a warning,
  // not a negative number that falls to "error".
  switch (static_cast<ULONG>(code) >> 30) {
    case 0:
      return "success";
    case 1:
      return "information";
    case 2:
      return "warning";
    default:
      return "error";
  }
}

std::string RenderEventText(const ErrorLogRecord& record) {
  const char* message = FindMessage(record.errorCode);
  if (message == nullptr) return "(no message for this code)";
  std::string text;
  for (const char* p = message; *p != 0; ++p) {
    // At the end of the message p[1] is the terminating zero, so a last '%' is copied as it
    // stands, like "%4".
    if (*p == '%' && p[1] >= '1' && p[1] <= '3') {
      const int insertion = p[1] - '0';
      if (insertion == 1) {
        text += vsp::registry::Utf16ToUtf8(record.objectName);
      } else if (static_cast<size_t>(insertion - 2) < record.strings.size()) {
        // %2 is strings[0] and %3 is strings[1]; an insertion the record has no string for leaves
        // nothing in the text.
        text += vsp::registry::Utf16ToUtf8(record.strings[insertion - 2]);
      }
      ++p;
    } else {
      text += *p;
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void EventLogFile::Append(const ErrorLogRecord& record) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(record.errorCode));

  const std::string line = std::string(stamp) + ' ' + code + ' ' + SeverityName(record.errorCode) +
                           ' ' + RenderEventText(record) + '\n';

  std::lock_guard lock(mutex_);
  std::string error;
  const int fd =
      folder_ ? folder_->OpenFile(name_, O_WRONLY | O_APPEND | O_CREAT, kMode, &error) : -1;
  bool written = false;
  if (fd >= 0) {
    // A short write counts as a failure, so the whole line is repeated on stderr.
    written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!written) error = "cannot write " + (folder_->path() / name_).string();
    close(fd);
  }
  if (written) return;
  if (folder_ && !reportedFailure_) {
    reportedFailure_ = true;
    std::fprintf(stderr, "vsplinkd: the event log is not written: %s\n", error.c_str());
  }
  std::fprintf(stderr, "vsplinkd: event: %s", line.c_str());
}

}  // namespace vsplink::host
