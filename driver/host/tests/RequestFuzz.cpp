// Control-socket request lines from anyone allowed to connect: parsing never fails other than
// with a reason, and what it accepts reads back the same once formatted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/host/ControlProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto request = vsplink::control::ParseRequest(line, &error);
  if (!request) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  std::string formatted = vsplink::control::FormatRequest(*request);
  if (formatted.empty() || formatted.back() != '\n') std::abort();
  formatted.pop_back();
  const auto again = vsplink::control::ParseRequest(formatted, &error);
  if (!again || again->verb != request->verb || again->instanceKey != request->instanceKey) {
    std::abort();
  }
  return 0;
}
