// Fuzzes the INF class reader with arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/setupapi/InfClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vsp::setupapi::Guid guid;
  std::string name;
  vsp::setupapi::ParseInfClass(std::string_view(reinterpret_cast<const char*>(data), size), &guid,
                               &name);
  return 0;
}
