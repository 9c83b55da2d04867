#include "driver/host/EventLogFile.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "driver/port/MessageTable.h"
#include "platform/registry/Hive.h"

namespace vsplink::host {

const char* SeverityName(NTSTATUS code) {
  switch (static_cast<ULONG>(code) >> 30) {
    case 0: return "success";
    case 1: return "information";
    case 2: return "warning";
    default: return "error";
  }
}

std::string RenderEventText(const ErrorLogRecord& record) {
  const char* message = FindMessage(record.errorCode);
  if (message == nullptr) return "(no message for this code)";
  std::string text;
  for (const char* p = message; *p != 0; ++p) {
    if (*p == '%' && p[1] >= '1' && p[1] <= '3') {
      const int insertion = p[1] - '0';
      if (insertion == 1) {
        text += vsp::registry::Utf16ToUtf8(record.objectName);
      } else if (static_cast<size_t>(insertion - 2) < record.strings.size()) {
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

  std::lock_guard lock(mutex_);
  std::ofstream out(path_, std::ios::app);
  out << stamp << ' ' << code << ' ' << SeverityName(record.errorCode) << ' '
      << RenderEventText(record) << '\n';
  if (!out && !reportedFailure_) {
    reportedFailure_ = true;
    std::fprintf(stderr, "vsplinkd: cannot write the event log %s\n", path_.c_str());
  }
}

}  // namespace vsplink::host
